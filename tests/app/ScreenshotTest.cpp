// Writes pictures of the main window and the Wi-Fi settings dialog in both languages into the
// build folder (screenshots/) and fails when a text of the window cannot be drawn with the
// installed fonts: a missing CJK font would otherwise draw empty boxes that no pixel check
// notices. The dialog's texts must also fit their controls.

#include "app/TavrelDlg.h"
#include "registration/PolicyAgreement.h"
#include "registration/RegistrationDialog.h"
#include "text/UiText.h"
#include "wifi/dialog/WiFiSettingsDlg.h"

#include "tests/support/TempDir.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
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

// The width a control needs to show its whole text on one line; 0 for controls without text.
int NeededWidth(const QWidget* control) {
    const QFontMetrics metrics(control->font());
    if (const auto* push = qobject_cast<const QPushButton*>(control)) {
        return metrics.horizontalAdvance(push->text()) +
               2 * control->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, control);
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
        return button->text().isEmpty() ? 0 : button->sizeHint().width();
    }
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        return metrics.horizontalAdvance(label->text());
    }
    if (const auto* group = qobject_cast<const QGroupBox*>(control)) {
        // The title sits inside the frame, indented from both of its sides.
        return metrics.horizontalAdvance(group->title()) + 2 * metrics.averageCharWidth();
    }
    return 0;
}

QString TextOf(const QWidget* control) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
        return button->text();
    }
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        return label->text();
    }
    if (const auto* group = qobject_cast<const QGroupBox*>(control)) {
        return group->title();
    }
    return {};
}

TEST_P(ScreenshotTest, EveryTextOfTheWiFiSettingsDialogFitsAndCanBeDrawn) {
    ChooseUiLanguage(GetParam());
    test::TempDir card;
    card.Write("wifi/mac.txt", "00:11:22:33:44:55\n");
    CWiFiSettingsDlg dialog("123456789", nullptr, card.Path());
    dialog.OnInitDialog();
    dialog.show();

    int texts = 0;
    for (const ControlTemplate& control : dialog.Template().controls) {
        const QWidget* widget = dialog.Control(control.id);
        const QString text = TextOf(widget);
        if (text.isEmpty()) {
            continue;
        }
        ++texts;
        EXPECT_EQ(MissingGlyphs(text, widget->font()), 0) << text.toStdString();
        EXPECT_LE(NeededWidth(widget), widget->width()) << text.toStdString();
        EXPECT_LE(QFontMetrics(widget->font()).height(), widget->height()) << text.toStdString();
    }
    EXPECT_EQ(texts, 17); // every pair of the control-text map
    EXPECT_EQ(MissingGlyphs(dialog.windowTitle(), dialog.font()), 0);

    const QString folder = QStringLiteral(KORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + (GetParam() == kJapaneseLanguageId ? "/wifi-settings-ja.png"
                                                                     : "/wifi-settings-en.png");
    EXPECT_TRUE(dialog.grab().save(file));
    RecordProperty("screenshot", file.toStdString());
}

// How far `text` overflows `control` in pixels (0 when it fits): the text's width against the room
// the control's style leaves for it.
int Overflow(QWidget* control, const QString& text) {
    const QFontMetrics metrics(control->font());
    QString shown = text;
    shown.remove(QLatin1Char('&')); // mnemonic markers are not drawn
    const int width = metrics.horizontalAdvance(shown);
    QStyle* style = control->style();
    int room = control->contentsRect().width();
    if (auto* box = qobject_cast<QCheckBox*>(control)) {
        room -= style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    } else if (qobject_cast<QPushButton*>(control) != nullptr) {
        room -= 2 * style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, control);
    }
    return std::max(0, width - room);
}

TEST_P(ScreenshotTest, EveryTextFitsItsControl) {
    if (GetParam() == kJapaneseLanguageId) {
        // The picture a Japanese user sees: ctest runs this case under LANG=ja_JP.UTF-8.
        EXPECT_EQ(QLocale::system().language(), QLocale::Japanese);
    }
    ChooseUiLanguage(GetParam());
    CTavrelDlg window;
    window.OnInitDialog();
    window.show();
    // Every control's text as it stands, then the overall count at its longest in both units.
    for (QWidget* child : window.findChildren<QWidget*>()) {
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(child)) {
            text = button->text();
        } else if (auto* label = qobject_cast<QLabel*>(child)) {
            text = label->text();
        }
        EXPECT_EQ(Overflow(child, text), 0) << text.toStdString();
    }
    for (TextId unit : {71, 79}) {
        {
            std::lock_guard lock(ChannelLock());
            OverallProgress.unit = UiText(unit);
        }
        OverallProgress.done = 65535;
        OverallProgress.total = 65535;
        window.OnUpdateProgress();
        const QString count = window.ControlAs<QLabel>(1009)->text();
        EXPECT_TRUE(count.startsWith("65535/65535 ")) << count.toStdString();
        EXPECT_EQ(Overflow(window.Control(1009), count), 0) << count.toStdString();
    }
    ResetChannel();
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
