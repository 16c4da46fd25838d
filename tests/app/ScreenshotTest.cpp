// Writes pictures of the main window in both languages into the build folder (screenshots/) and
// fails when a text of the window cannot be drawn with the installed fonts: a missing CJK font
// would otherwise draw empty boxes that no pixel check notices.

#include "app/TavrelDlg.h"
#include "registration/PolicyAgreement.h"
#include "registration/RegistrationDialog.h"
#include "text/UiText.h"

#include "tests/support/TempDir.h"

#include <QAbstractButton>
#include <QDir>
#include <QGlyphRun>
#include <QLabel>
#include <QTextEdit>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane {
namespace {

// How many glyphs of `text` in `font` (with the system's fallbacks) are missing: glyph 0 is the
// font's "no such character" box.
int MissingGlyphs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    int missing = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 glyph : run.glyphIndexes()) {
            missing += glyph == 0 ? 1 : 0;
        }
    }
    return missing;
}

class ScreenshotTest : public ::testing::TestWithParam<std::uint16_t> {
protected:
    void TearDown() override { ChooseUiLanguage(1033); }
};

TEST_P(ScreenshotTest, EveryTextOfTheWindowCanBeDrawn) {
    ChooseUiLanguage(GetParam());
    test::TempDir card;
    const auto previous = std::filesystem::current_path();
    card.Write("pass.ini", "serial=123456789\npass=secret\n");
    std::filesystem::current_path(card.Path());
    CTavrelDlg window;
    window.OnInitDialog();
    std::filesystem::current_path(previous);
    window.show();

    QStringList texts{window.windowTitle()};
    for (QWidget* child : window.findChildren<QWidget*>()) {
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(child)) {
            text = button->text();
        } else if (auto* label = qobject_cast<QLabel*>(child)) {
            text = label->text();
        }
        if (text.isEmpty()) {
            continue;
        }
        texts << text;
        EXPECT_EQ(MissingGlyphs(text, child->font()), 0) << text.toStdString();
    }
    EXPECT_EQ(MissingGlyphs(window.windowTitle(), window.font()), 0);
    EXPECT_GE(texts.size(), 10);

    const QString folder = QStringLiteral(KORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + (GetParam() == kJapaneseLanguageId ? "/main-window-ja.png"
                                                                     : "/main-window-en.png");
    EXPECT_TRUE(window.grab().save(file));
    RecordProperty("screenshot", file.toStdString());
}

// The registration form and the policy agreement, as they open.
TEST_P(ScreenshotTest, EveryTextOfTheRegistrationDialogsCanBeDrawn) {
    ChooseUiLanguage(GetParam());
    CRegDialog form;
    form.OnInitDialog();
    CAgreeDialog policy;
    policy.OnInitDialog();
    const QString folder = QStringLiteral(KORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString suffix = GetParam() == kJapaneseLanguageId ? "-ja.png" : "-en.png";
    for (auto [dialog, name] : {std::pair<QDialog*, QString>{&form, "registration"},
                                std::pair<QDialog*, QString>{&policy, "privacy-policy"}}) {
        SCOPED_TRACE(name.toStdString());
        dialog->show();
        int texts = 0;
        EXPECT_EQ(MissingGlyphs(dialog->windowTitle(), dialog->font()), 0);
        for (QWidget* child : dialog->findChildren<QWidget*>()) {
            QString text;
            if (auto* button = qobject_cast<QAbstractButton*>(child)) {
                text = button->text();
            } else if (auto* label = qobject_cast<QLabel*>(child)) {
                text = label->text();
            } else if (auto* box = qobject_cast<QTextEdit*>(child)) {
                text = box->toPlainText();
            }
            if (!text.isEmpty()) {
                ++texts;
                EXPECT_EQ(MissingGlyphs(text, child->font()), 0) << text.toStdString();
            }
        }
        EXPECT_GE(texts, dialog == &form ? 10 : 4);
        EXPECT_TRUE(dialog->grab().save(folder + "/" + name + suffix));
        dialog->hide();
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotTest, ::testing::Values(1033, 1041),
                         [](const auto& language) {
                             return std::string(language.param == 1041 ? "Japanese" : "English");
                         });

} // namespace
} // namespace korvane
