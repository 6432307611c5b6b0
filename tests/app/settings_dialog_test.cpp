/*
 * Tests the settings dialog that openSettingsDialog opens over a shown 960 x 560 parent window.
 * The dialog reads vurek2.cfg from a game folder, offers sizes in a pop-up whose list depends on
 * the window-mode checkbox, and writes the file only when Kaydet is pressed. A global environment
 * creates one QApplication on an offscreen screen before any test runs and destroys it after the
 * last one. Each test writes a cfg into its own TempDir and opens the dialog through open(), which
 * processes events so the dialog is shown. It then clicks the widgets and compares the file text
 * byte for byte.
 */
#include "app/settings_dialog.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>
#include <string>

using tarvo2::test::TempDir;

namespace {

// Separator between width and height in every size entry, and in settingsCurrent() as well.
const QString X = QStringLiteral(" \u00D7 ");
// In window mode this is added after the first entry, the fit entry; the text written on save
// leaves it out.
const QString kNote = QStringLiteral("  (ekrana sığdır)");
// Six tabs between key and value on every line the dialog writes, as the expected file texts show.
const std::string T6 = "\t\t\t\t\t\t";

// For example, t(1280, 800) gives "1280 × 800", the same text settingsCurrent() returns for such a
// file.
QString t(int w, int h)
{
    return QString::number(w) + X + QString::number(h);
}

// The offscreen platform with one 1924 x 1084 screen: a window there has a 2-pixel frame on
// every side, so the largest window content is exactly 1920 x 1080. The platform has no display
// modes, so full screen offers the fallback modes. The application ends in TearDown, before the
// program's static objects (Qt's among them) go away.
class QtEnvironment : public ::testing::Environment {
public:
    // Runs once before all tests. It passes "-platform offscreen:configfile=<path>" to
    // QApplication, so the screen size is fixed for the whole program.
    void SetUp() override
    {
        const std::string config = m_configDir.file("screen.json");
        tarvo2::test::writeFile(config,
            R"({"screens":[{"name":"Test","x":0,"y":0,"width":1924,"height":1084,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
        m_platform = "offscreen:configfile=" + config;
        // argv[2] points into m_platform's buffer. QApplication keeps argc and argv, so both
        // members must outlive m_app, which they do as members of the same object.
        m_argv[2] = m_platform.data();
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
    // Destroys the application here, while Qt's static objects still exist.
    void TearDown() override { m_app.reset(); }

private:
    TempDir m_configDir;
    std::string m_platform;
    // 20 characters plus the terminating null. The arrays are writable because argv holds char*,
    // not const char*.
    char m_name[21] = "settings_dialog_test";
    char m_option[10] = "-platform";
    int m_argc = 3;
    // argc counts the first three entries; the last null ends the list.
    char* m_argv[4] = { m_name, m_option, nullptr, nullptr };
    std::unique_ptr<QApplication> m_app;
};

// Registered during static initialisation, so it is in place before any test runs. Google Test
// takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const qtEnvironment
    = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Entry texts in list order, which lets a test compare a whole list with one check.
QStringList items(const QComboBox* box)
{
    QStringList titles;
    for (int i = 0; i < box->count(); ++i)
        titles << box->itemText(i);
    return titles;
}

// The full-screen list. The offscreen platform reports no display modes, so these fallback sizes
// are offered.
const QStringList kFallbackModes = { t(1920, 1080), t(1440, 900), t(1280, 800), t(1024, 768) };

class SettingsDialogTest : public ::testing::Test {
protected:
    // A window-modal dialog needs a visible parent, so the window is shown and its events handled
    // before any dialog opens.
    void SetUp() override
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(960, 560);
        m_window->show();
        QApplication::processEvents();
    }

    std::string cfg() const { return m_dir.file("vurek2.cfg"); }
    void writeCfg(const std::string& text) const { tarvo2::test::writeFile(cfg(), text); }
    // The dialog may be shown with a delay; processing events makes isVisible() and the layout
    // sizes final before the checks.
    tarvo2::SettingsDialog* open(const std::string& gameDir)
    {
        tarvo2::SettingsDialog* dialog = tarvo2::openSettingsDialog(m_window.get(), gameDir);
        QApplication::processEvents();
        return dialog;
    }
    tarvo2::SettingsDialog* open() { return open(m_dir.path()); }

    // Declared before m_window so it is destroyed after it: the window and its dialogs go first,
    // then the folder.
    TempDir m_dir;
    std::unique_ptr<QWidget> m_window;
};

TEST_F(SettingsDialogTest, OpensWindowModalWithTheFileValues)
{
    // WINDOWED 0 means full screen, so the pop-up holds the fallback modes.
    writeCfg("WIDTH 1280\nHEIGHT 800\nWINDOWED 0\n");
    tarvo2::SettingsDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->parentWidget(), m_window.get());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Görüntü ayarları"));

    QStringList labels;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("Görüntü ayarları"))) << labels.join('|').toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("Oyunun çözünürlüğü ve pencere modu.")));

    EXPECT_EQ(dialog->settingsCurrent(), "1280 \u00D7 800");
    EXPECT_EQ(items(dialog->settingsPick()), kFallbackModes);
    EXPECT_EQ(dialog->settingsPick()->currentText(), t(1280, 800));
    EXPECT_EQ(dialog->settingsPick()->size(), QSize(260, 26));
    EXPECT_LT(dialog->settingsPick()->y(), dialog->windowedCheck()->y())
        << "the pop-up stands above the checkbox";

    EXPECT_EQ(dialog->windowedCheck()->text(), QStringLiteral("Pencere modu"));
    EXPECT_FALSE(dialog->windowedCheck()->isChecked());
    EXPECT_EQ(dialog->windowedCheck()->size(), QSize(260, 22));

    EXPECT_EQ(dialog->saveButton()->text(), QStringLiteral("Kaydet"));
    EXPECT_TRUE(dialog->saveButton()->isDefault());
    EXPECT_EQ(dialog->cancelButton()->text(), QStringLiteral("Vazgeç"));
}

TEST_F(SettingsDialogTest, WindowModeOffersTheFitAndTheSizesThatFit)
{
    // With no file, the list starts with the fit entry (the largest content, 1920 x 1080) and then
    // the sizes that fit within it.
    tarvo2::SettingsDialog* dialog = open(); // no file: 1024 x 768 in window mode
    EXPECT_TRUE(dialog->windowedCheck()->isChecked());
    const QStringList expected = { t(1920, 1080) + kNote, t(1680, 1050), t(1600, 900), t(1440, 900),
        t(1366, 768), t(1280, 960), t(1280, 800), t(1280, 720), t(1152, 864), t(1024, 768) };
    EXPECT_EQ(items(dialog->settingsPick()), expected);
    EXPECT_EQ(dialog->settingsPick()->currentText(), t(1024, 768));
}

TEST_F(SettingsDialogTest, TogglingWindowModeKeepsTheChosenSize)
{
    tarvo2::SettingsDialog* dialog = open();
    QComboBox* pick = dialog->settingsPick();
    // Switching to full screen keeps 1920 x 1080 because the fallback list also has it.
    pick->setCurrentIndex(0); // the fit entry
    dialog->windowedCheck()->click();
    EXPECT_EQ(items(pick), kFallbackModes);
    EXPECT_EQ(pick->currentText(), t(1920, 1080));

    pick->setCurrentIndex(kFallbackModes.indexOf(t(1440, 900)));
    dialog->windowedCheck()->click();
    EXPECT_EQ(pick->itemText(0), t(1920, 1080) + kNote);
    EXPECT_EQ(pick->currentText(), t(1440, 900));

    // 1366 x 768 is not among the fallback modes, so full screen falls back to index 0.
    pick->setCurrentIndex(pick->findText(t(1366, 768)));
    dialog->windowedCheck()->click();
    EXPECT_EQ(pick->currentText(), t(1920, 1080)) << "a size the new list lacks gives the first item";
    EXPECT_FALSE(tarvo2::test::exists(cfg())) << "nothing is written before Kaydet";
}

TEST_F(SettingsDialogTest, KaydetWritesTheChoiceAndKeepsOtherLines)
{
    // The lowercase width line is rewritten in place as WIDTH. The missing HEIGHT and WINDOWED are
    // added at the end, and SOUND is kept. The CRLF comment line comes back as "# oyun" followed
    // by an empty line.
    writeCfg("# oyun\r\nwidth 1024\nSOUND 1\n");
    tarvo2::SettingsDialog* dialog = open();
    dialog->settingsPick()->setCurrentIndex(0); // the fit entry, saved without its note
    dialog->saveButton()->click();
    QApplication::processEvents();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->errorBox(), nullptr);
    EXPECT_EQ(tarvo2::test::readFile(cfg()),
        "# oyun\n\nWIDTH" + T6 + "1920\nSOUND 1\nHEIGHT" + T6 + "1080\nWINDOWED" + T6 + "1\n");

    // The second opening reads the file written above (WINDOWED 1); the click switches to full
    // screen, so WINDOWED 0 is written.
    dialog = open();
    dialog->windowedCheck()->click();
    dialog->settingsPick()->setCurrentIndex(kFallbackModes.indexOf(t(1280, 800)));
    dialog->saveButton()->click();
    EXPECT_EQ(tarvo2::test::readFile(cfg()),
        "# oyun\n\nWIDTH" + T6 + "1280\nSOUND 1\nHEIGHT" + T6 + "800\nWINDOWED" + T6 + "0\n");
}

TEST_F(SettingsDialogTest, VazgecWritesNothing)
{
    // After cancelling, the file must equal this text byte for byte, even though both controls
    // were changed.
    const std::string before = "WIDTH 1280\nHEIGHT 720\nWINDOWED 1\n";
    writeCfg(before);
    tarvo2::SettingsDialog* dialog = open();
    dialog->windowedCheck()->click();
    dialog->settingsPick()->setCurrentIndex(0);
    dialog->cancelButton()->click();
    QApplication::processEvents();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->errorBox(), nullptr);
    EXPECT_EQ(tarvo2::test::readFile(cfg()), before);
}

struct FailureCase {
    const char* name;
    std::string cfgText;
    bool gameDirBelowAFile;
    QString expected;
    // When true, only the start of the message is compared, and some text must follow it.
    bool prefixOnly; // the reason after the prefix comes from the system
};

TEST_F(SettingsDialogTest, AFailedSaveShowsItsMessageOverTheWindow)
{
    const std::vector<FailureCase> cases = {
        { "a size below 800 x 600 from the file", "WIDTH 700\nHEIGHT 500\nWINDOWED 0\n", false,
            QStringLiteral("Geçersiz çözünürlük."), false },
        { "a folder that cannot hold the file", "", true, QStringLiteral("Ayarlar kaydedilemedi: "), true },
    };
    for (const FailureCase& c : cases) {
        TempDir dir;
        std::string gameDir = dir.path();
        if (c.gameDirBelowAFile) {
            tarvo2::test::writeFile(dir.file("plain-file"), "x");
            // No directory can exist below a plain file, so creating vurek2.cfg fails with an
            // error from the system.
            gameDir = dir.file("plain-file/game");
        } else {
            tarvo2::test::writeFile(dir.file("vurek2.cfg"), c.cfgText);
        }
        tarvo2::SettingsDialog* dialog = open(gameDir);
        dialog->saveButton()->click();
        QApplication::processEvents();

        // QPointer becomes null when the box is deleted, which the check at the end of the loop
        // relies on.
        QPointer<QMessageBox> box = dialog->errorBox();
        ASSERT_NE(box, nullptr) << c.name;
        EXPECT_TRUE(box->isVisible()) << c.name;
        EXPECT_EQ(box->parentWidget(), m_window.get()) << c.name;
        EXPECT_EQ(box->windowModality(), Qt::WindowModal) << c.name;
        if (c.prefixOnly) {
            EXPECT_TRUE(box->text().startsWith(c.expected)) << c.name << ": " << box->text().toStdString();
            EXPECT_GT(box->text().size(), c.expected.size()) << c.name << ": no reason given";
        } else {
            EXPECT_EQ(box->text(), c.expected) << c.name;
        }
        ASSERT_EQ(box->buttons().size(), 1) << c.name;
        EXPECT_EQ(box->buttons().front()->text(), QStringLiteral("Tamam")) << c.name;
        if (!c.gameDirBelowAFile) {
            EXPECT_EQ(tarvo2::test::readFile(dir.file("vurek2.cfg")), c.cfgText) << c.name;
        }

        box->buttons().front()->click();
        QApplication::processEvents();
        // Runs pending deferred deletions, so a box deleted after closing is gone before the
        // QPointer is checked.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(box.isNull()) << c.name << ": the message box goes away when closed";
    }
}

TEST_F(SettingsDialogTest, TheNextOpeningReplacesAClosedDialog)
{
    QPointer<tarvo2::SettingsDialog> first = open();
    // A second open() while the dialog is visible returns the same object.
    EXPECT_EQ(open(), first.data()) << "an open dialog is raised, not doubled";
    first->cancelButton()->click();
    writeCfg("WIDTH 1440\nHEIGHT 900\nWINDOWED 0\n");
    tarvo2::SettingsDialog* second = open();
    // The cancelled first dialog is deleted through a deferred deletion. The second one is new and
    // reads the file as rewritten after the first was opened.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(second->settingsCurrent(), "1440 \u00D7 900");
    EXPECT_EQ(second->settingsPick()->currentText(), t(1440, 900));
}

} // namespace
