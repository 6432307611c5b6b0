# Writes the manual page of a program from its --help, so that the two never say different things.
#
#   cmake -DPROGRAM=path/to/tarvo2-update -DNAME=tarvo2-update -DSUMMARY="..." -DVERSION=1.0.0
#         -DDATE=2026-12-14 -DSECTIONS=man/tarvo2-update.sections -DOUTPUT=man/tarvo2-update.1
#         -P make_man.cmake
#
# writes OUTPUT and OUTPUT.gz. The help's first line "Kullanım: ..." becomes the KULLANIM section,
# the paragraphs before the first heading the AÇIKLAMA section, and every unindented line that
# ends in a colon ("Seçenekler:") a section of its own. Lines keep their breaks and indentation (.nf), since the
# help aligns its columns with spaces. SECTIONS, roff written by hand (the files the program uses,
# the related pages), follows the help's sections.
foreach(var PROGRAM NAME SUMMARY VERSION DATE SECTIONS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_man.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${PROGRAM} --help
  OUTPUT_VARIABLE help
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()

# Upper case for Turkish headings: i and ı have their own capitals, which an ASCII upper case
# would get wrong.
function(turkish_upper text out)
  foreach(pair "i;İ" "ı;I" "ç;Ç" "ğ;Ğ" "ö;Ö" "ş;Ş" "ü;Ü")
    list(GET pair 0 lower)
    list(GET pair 1 upper)
    string(REPLACE "${lower}" "${upper}" text "${text}")
  endforeach()
  string(TOUPPER "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A line of roff text: backslashes and hyphens escaped, a leading dot or quote kept literal.
function(roff_line line out)
  string(REPLACE "\\" "\\e" line "${line}")
  string(REPLACE "-" "\\-" line "${line}")
  if(line MATCHES "^[.']")
    set(line "\\&${line}")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# CMake lists split at semicolons: keep them out of the way while the text is split into lines.
string(REPLACE ";" "<semicolon>" help "${help}")
string(REGEX REPLACE "\n$" "" help "${help}")
string(REPLACE "\n" ";" lines "${help}")

string(TOUPPER "${NAME}" title)
roff_line("${NAME}" name_roff)
set(page ".\\\" -*- coding: UTF-8 -*-\n")
string(APPEND page ".\\\" Made from \"${NAME} --help\"; edit the program's help, not this page.\n")
string(APPEND page ".TH ${title} 1 \"${DATE}\" \"Tarvo2 ${VERSION}\" \"Tarvo2\"\n")
string(APPEND page ".SH AD\n${name_roff} \\- ${SUMMARY}\n")

set(section "")  # the section being written: "" before the usage line
set(blank FALSE)
foreach(line IN LISTS lines)
  string(REPLACE "<semicolon>" ";" line "${line}")
  if(section STREQUAL "" AND line MATCHES "^Kullanım:[ ]*(.*)$")
    set(rest "${CMAKE_MATCH_1}")
    string(APPEND page ".SH KULLANIM\n.nf\n")
    set(section "usage")
    if(NOT rest STREQUAL "")
      roff_line("${rest}" rest)
      string(APPEND page "${rest}\n")
    endif()
    continue()
  endif()
  if(line MATCHES "^[^ ].*:$" AND NOT section STREQUAL "")
    string(REGEX REPLACE ":$" "" heading "${line}")
    turkish_upper("${heading}" heading)
    string(APPEND page ".fi\n.SH \"${heading}\"\n.nf\n")
    set(section "heading")
    set(blank FALSE)
    continue()
  endif()
  if(line STREQUAL "")
    set(blank TRUE)
    continue()
  endif()
  # The first paragraph after the usage lines describes the program.
  if(section STREQUAL "usage" AND blank)
    string(APPEND page ".fi\n.SH AÇIKLAMA\n.nf\n")
    set(section "description")
  elseif(blank)
    string(APPEND page "\n")
  endif()
  set(blank FALSE)
  if(section STREQUAL "")
    string(APPEND page ".SH AÇIKLAMA\n.nf\n")
    set(section "description")
  endif()
  roff_line("${line}" line)
  string(APPEND page "${line}\n")
endforeach()
string(APPEND page ".fi\n")
file(READ "${SECTIONS}" sections)
string(APPEND page "${sections}")

file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
# The installed copy, compressed as Debian's manual pages are (-n: no name or time stamp inside).
execute_process(COMMAND gzip -9 -n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT} failed (${status})")
endif()
