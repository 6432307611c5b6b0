#pragma once

#include <string>

namespace tarvo2::test {

// Switches the C library to the Turkish locale (tr_TR.UTF-8: decimal comma, dotless i) for as
// long as the object lives, the way a program does after setlocale(LC_ALL, "") under
// LANG=tr_TR.UTF-8. Machines without the locale installed get it compiled once from the system's
// locale sources into the build folder (found through LOCPATH), so the tests do not depend on it
// being generated system-wide. active() is false, with the reason in error(), when neither works.
class TurkishLocale {
public:
    TurkishLocale();
    ~TurkishLocale();
    TurkishLocale(const TurkishLocale&) = delete;
    TurkishLocale& operator=(const TurkishLocale&) = delete;

    static constexpr const char* kName = "tr_TR.UTF-8";

    bool active() const { return m_active; }
    const std::string& error() const { return m_error; }
    // What to hand to a child process as LOCPATH, or empty when the system has the locale.
    const std::string& localePath() const { return m_localePath; }

private:
    std::string m_previous;
    std::string m_localePath;
    std::string m_error;
    bool m_active = false;
};

} // namespace tarvo2::test
