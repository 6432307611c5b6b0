#include "support/turkish_locale.h"

#include "support/child_process.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdio.h>

namespace tarvo2::test {

namespace {

// The compiled locale under the build folder, made by the first test program that needs it.
// Test programs run in parallel: each compiles into a folder of its own and the first rename wins.
std::string compiledLocaleFolder(std::string& error)
{
    namespace fs = std::filesystem;
    const std::string folder = std::string(TARVO2_BINARY_DIR) + "/tests/locales";
    const std::string target = folder + "/" + TurkishLocale::kName;
    if (fs::exists(target + "/LC_NUMERIC"))
        return folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string work = folder + "/.make-XXXXXX";
    if (!mkdtemp(work.data())) {
        error = "mkdtemp under " + folder + ": " + std::strerror(errno);
        return {};
    }
    const std::string made = work + "/" + TurkishLocale::kName;
    const ProgramResult result = runProgram({ "/usr/bin/localedef", "-i", "tr_TR", "-f", "UTF-8", made });
    if (result.exitCode == 0 && ::rename(made.c_str(), target.c_str()) != 0
        && !fs::exists(target + "/LC_NUMERIC"))
        error = "cannot move the compiled locale to " + target + ": " + std::strerror(errno);
    else if (result.exitCode != 0)
        error = "localedef -i tr_TR -f UTF-8 failed (" + std::to_string(result.exitCode)
            + "): " + result.output;
    fs::remove_all(work, ec);
    return error.empty() ? folder : std::string();
}

} // namespace

TurkishLocale::TurkishLocale()
{
    if (const char* current = std::setlocale(LC_ALL, nullptr))
        m_previous = current;
    if (std::setlocale(LC_ALL, kName)) {
        m_active = true;
        return;
    }
    // glibc reads LOCPATH on every setlocale call.
    m_localePath = compiledLocaleFolder(m_error);
    if (m_localePath.empty())
        return;
    setenv("LOCPATH", m_localePath.c_str(), 1);
    if (std::setlocale(LC_ALL, kName)) {
        m_active = true;
        return;
    }
    unsetenv("LOCPATH");
    m_error = "setlocale(LC_ALL, tr_TR.UTF-8) failed even with the locale compiled in " + m_localePath;
    m_localePath.clear();
}

TurkishLocale::~TurkishLocale()
{
    std::setlocale(LC_ALL, m_previous.empty() ? "C" : m_previous.c_str());
    if (!m_localePath.empty())
        unsetenv("LOCPATH");
}

} // namespace tarvo2::test
