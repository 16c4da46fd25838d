/*
 * Tests how TemplateDialog turns a DialogTemplate table into Qt widgets: one widget class per
 * control kind, the controlId property and object name, geometry in dialog units of the dialog
 * font, tab order, the default button, control texts, window flags and radio groups. Template
 * looks up a table, while TextOf and TabStops read back what the widgets show and the order in
 * which Tab visits them. The fixture puts the UI language back after each test, since one test
 * switches to Japanese.
 */
#include "resources/TemplateDialog.h"

#include "text/ControlText.h"
#include "text/UiText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// A missing id records a failure and returns a static empty template, so the test goes on without
// dereferencing null.
const DialogTemplate& Template(int id) {
    const DialogTemplate* found = FindDialogTemplate(id);
    if (found == nullptr) {
        ADD_FAILURE() << "no template " << id;
        static const DialogTemplate empty{};
        return empty;
    }
    return *found;
}

// QAbstractButton covers push, check and radio buttons. Widgets with no text, such as a progress
// bar, give "<no text>".
QString TextOf(const QWidget* widget) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return button->text();
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
        return line->text();
    }
    if (const auto* group = qobject_cast<const QGroupBox*>(widget)) {
        return group->title();
    }
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
        return plain->toPlainText();
    }
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget)) {
        return rich->toPlainText();
    }
    return QStringLiteral("<no text>");
}

// Control ids in the order the Tab key visits them, starting at the first stop.
std::vector<int> TabStops(const TemplateDialog& dialog) {
    std::vector<int> ids;
    // Walks the focus chain once round, from the dialog back to itself. Only enabled widgets that
    // accept Tab focus are kept, identified by their controlId property.
    for (QWidget* w = dialog.nextInFocusChain(); w != &dialog; w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled()) {
            ids.push_back(w->property("controlId").toInt());
        }
    }
    return ids;
}

class TemplateDialogTest : public ::testing::Test {
protected:
    void TearDown() override { ChooseUiLanguage(1033); }
};

TEST_F(TemplateDialogTest, MainWindowHasEveryControlAsItsWidgetClass) {
    struct Case {
        int id;
        const char* className;
    };
    const Case cases[] = {
        {1, "QPushButton"},    {1000, "QPushButton"},  {1001, "QPlainTextEdit"},
        {1030, "QLabel"},      {1031, "QLabel"},       {1002, "QLineEdit"},
        {1032, "QLabel"},      {1003, "QLineEdit"},    {1006, "QCheckBox"},
        {1007, "QPushButton"}, {1008, "QProgressBar"}, {1045, "QProgressBar"},
        {1009, "QLabel"},      {1046, "QLabel"},       {1010, "QPushButton"},
        {1012, "QPushButton"},
    };
    TemplateDialog dialog(Template(kMainWindowTemplate));
    // The table must list every control of the template, not just a few.
    EXPECT_EQ(std::size(cases), Template(kMainWindowTemplate).controls.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QWidget* control = dialog.Control(c.id);
        ASSERT_NE(control, nullptr);
        EXPECT_STREQ(control->metaObject()->className(), c.className);
        EXPECT_EQ(control->parentWidget(), &dialog);
        EXPECT_EQ(control->property("controlId").toInt(), c.id);
        EXPECT_EQ(control->objectName(), QStringLiteral("control%1").arg(c.id));
    }
    EXPECT_EQ(dialog.Control(1004), nullptr);
    EXPECT_EQ(dialog.Control(kNoControlId), nullptr);
    // ControlAs returns null when the widget is of another class, as well as for an unknown id.
    EXPECT_EQ(dialog.ControlAs<QLineEdit>(1000), nullptr); // a button is not an edit

    // The password is hidden, the serial number is not; the status log can be typed into.
    EXPECT_EQ(dialog.ControlAs<QLineEdit>(1003)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.ControlAs<QLineEdit>(1002)->echoMode(), QLineEdit::Normal);
    // The status log is not read-only, yet the Tab and Enter tests show that it does not take
    // either key.
    EXPECT_FALSE(dialog.ControlAs<QPlainTextEdit>(1001)->isReadOnly());
    EXPECT_FALSE(dialog.ControlAs<QProgressBar>(1008)->isTextVisible());
}

TEST_F(TemplateDialogTest, PlacesControlsInDialogUnitsOfTheDialogFont) {
    TemplateDialog dialog(Template(kMainWindowTemplate));

    const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    EXPECT_EQ(dialog.font().family(), general.family());
    EXPECT_EQ(dialog.font().pointSize(), 8);

    const QFontMetrics metrics(dialog.font());
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Half the average letter width, rounded up. For example, letters = 156 gives 156/26 = 6 and
    // (6+1)/2 = 3.
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    EXPECT_EQ(dialog.BaseUnits(), QSize(baseX, baseY));
    // Each value rounded to the nearest pixel, halves up.
    const auto px = [](int units, int base, int per) {
        // Rounds units*base/per to the nearest pixel. For example, units 7, base 6, per 4 gives
        // (84+4)/8 = 11, since 10.5 rounds up. X uses a quarter of baseX and Y an eighth of baseY.
        return (2 * units * base + per) / (2 * per);
    };
    const auto rect = [&](int x, int y, int cx, int cy) {
        return QRect(px(x, baseX, 4), px(y, baseY, 8), px(cx, baseX, 4), px(cy, baseY, 8));
    };

    EXPECT_EQ(dialog.size(), QSize(px(300, baseX, 4), px(228, baseY, 8)));
    // Minimum and maximum size are equal, so the window cannot be resized.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    struct Case {
        int id;
        QRect expected;
    };
    for (const Case& c : {Case{1, rect(212, 194, 81, 28)}, Case{1001, rect(7, 18, 195, 143)},
                          Case{1003, rect(211, 47, 82, 14)}, Case{1006, rect(213, 105, 80, 10)},
                          Case{1008, rect(7, 216, 196, 5)}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(dialog.Control(c.id)->geometry(), c.expected);
    }
}

TEST_F(TemplateDialogTest, RoundsPixelsLikeMulDiv) {
    struct Case {
        int value, numerator, denominator, expected;
    };
    // 228*13/8 = 370.5 rounds to 371, and 5*13/8 = 8.125 to 8. With an odd sign, -7.5 becomes -8,
    // so halves round away from zero.
    for (const Case& c : {Case{7, 7, 4, 12}, Case{213, 7, 4, 373}, Case{228, 13, 8, 371},
                          Case{5, 13, 8, 8}, Case{-5, 3, 2, -8}, Case{5, -3, 2, -8},
                          Case{-5, -3, 2, 8}, Case{5, 3, -2, -8}, Case{0, 7, 4, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.value << " * " << c.numerator << " / " << c.denominator);
        EXPECT_EQ(MulDivRound(c.value, c.numerator, c.denominator), c.expected);
    }
}

TEST_F(TemplateDialogTest, TabOrderFollowsTheTemplate) {
    struct Case {
        int templateId;
        std::vector<int> stops;
    };
    // The stops follow the table, not the numeric ids: in the registration form 1013 comes before
    // 1011. Labels, progress bars and the policy group are not stops.
    const Case cases[] = {
        {kMainWindowTemplate, {1, 1000, 1001, 1002, 1003, 1006, 1007, 1010, 1012}},
        {kRegistrationTemplate, {1, 2, 1004, 1005, 1013, 1011, 1006, 1007, 1008, 1009, 1010}},
        {kPolicyAgreementTemplate, {1, 1047, 2, 1029}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templateId);
        TemplateDialog dialog(Template(c.templateId));
        EXPECT_EQ(TabStops(dialog), c.stops);
    }
}

TEST_F(TemplateDialogTest, TabKeyWalksTheMainWindowAndWraps) {
    TemplateDialog dialog(Template(kMainWindowTemplate));
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.Control(1)->setFocus();

    std::vector<int> visited;
    // Nine Tabs from button 1 visit the other eight stops and wrap back to 1.
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget()->property("controlId").toInt());
    }
    // The status log passes Tab on instead of taking it as a character.
    EXPECT_EQ(visited, (std::vector<int>{1000, 1001, 1002, 1003, 1006, 1007, 1010, 1012, 1}));
    // No Tab character reached the status log while focus passed through it.
    EXPECT_TRUE(dialog.ControlAs<QPlainTextEdit>(1001)->toPlainText().isEmpty());
}

TEST_F(TemplateDialogTest, EnterPressesTheDefaultButtonWhileItIsEnabled) {
    TemplateDialog dialog(Template(kMainWindowTemplate));
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));

    auto* start = dialog.ControlAs<QPushButton>(1000);
    auto* exit = dialog.ControlAs<QPushButton>(1);
    // Start is the default button. Exit is auto-default only, so Enter must not press it while
    // focus is in an edit.
    EXPECT_TRUE(start->isDefault());
    EXPECT_FALSE(exit->isDefault());
    EXPECT_TRUE(exit->autoDefault());
    int startClicks = 0;
    int exitClicks = 0;
    QObject::connect(start, &QPushButton::clicked, [&] { ++startClicks; });
    QObject::connect(exit, &QPushButton::clicked, [&] { ++exitClicks; });

    struct Case {
        int focusId;
        bool startEnabled;
        int expectedStartClicks;
    };
    // Password field, serial number, status log: Enter belongs to the dialog in each of them.
    for (const Case& c : {Case{1003, true, 1}, Case{1002, true, 1}, Case{1001, true, 1},
                          Case{1003, false, 0}, Case{1001, false, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.focusId << (c.startEnabled ? " enabled" : " disabled"));
        startClicks = 0;
        start->setEnabled(c.startEnabled);
        dialog.Control(c.focusId)->setFocus();
        // With Start disabled, Enter presses nothing, and it never closes the dialog.
        QTest::keyClick(dialog.Control(c.focusId), Qt::Key_Return);
        EXPECT_EQ(startClicks, c.expectedStartClicks);
        EXPECT_EQ(exitClicks, 0);
        EXPECT_TRUE(dialog.isVisible());
    }
    // Enter in the status log did not become a new line.
    EXPECT_TRUE(dialog.ControlAs<QPlainTextEdit>(1001)->toPlainText().isEmpty());
}

TEST_F(TemplateDialogTest, ControlTextMapsPutTextsInPlace) {
    // Japanese, so that no text can pass for the English placeholder of the template.
    ChooseUiLanguage(kJapaneseLanguageId);
    struct Case {
        int templateId;
        ControlTextMap map;
    };
    for (const Case& c : {Case{kMainWindowTemplate, kMainWindowTexts},
                          Case{kRegistrationTemplate, kRegistrationDialogTexts}}) {
        SCOPED_TRACE(c.templateId);
        TemplateDialog dialog(Template(c.templateId));
        ApplyControlTexts(c.map, dialog);
        // A map ends at the pair whose textId is 0.
        for (const ControlText* pair = c.map; pair->textId != 0; ++pair) {
            SCOPED_TRACE(pair->controlId);
            ASSERT_NE(dialog.Control(pair->controlId), nullptr);
            EXPECT_EQ(TextOf(dialog.Control(pair->controlId)),
                      QString::fromUtf16(UiText(pair->textId)));
        }
    }

    // An id the dialog lacks is reported and skipped; the pairs after it still apply.
    TemplateDialog dialog(Template(kMainWindowTemplate));
    // An unknown id makes SetControlText return false.
    EXPECT_FALSE(dialog.SetControlText(4242, u"x"));
    const ControlText map[] = {{4242, 2}, {1031, 5}, {0, 0}};
    // ApplyControlTexts passes over 4242 and still sets 1031 from the pair after it.
    ApplyControlTexts(map, dialog);
    EXPECT_EQ(TextOf(dialog.Control(1031)), QString::fromUtf16(UiText(5)));
}

TEST_F(TemplateDialogTest, SetsTheTextOfEveryKindOfControl) {
    TemplateDialog policy(Template(kPolicyAgreementTemplate));
    auto* box = policy.ControlAs<QTextEdit>(1029);
    ASSERT_NE(box, nullptr);
    // The policy box takes the "\n\r" text; its read-only state and centred alignment stay after
    // the new text.
    EXPECT_TRUE(policy.SetControlText(1029, u"\n\rView it.\n\rThen accept it."));
    EXPECT_TRUE(box->toPlainText().contains(QStringLiteral("Then accept it.")));
    EXPECT_TRUE(box->isReadOnly());
    // Centred lines survive a new text.
    EXPECT_TRUE(box->document()->defaultTextOption().alignment() & Qt::AlignHCenter);

    TemplateDialog main(Template(kMainWindowTemplate));
    struct Case {
        int id;
        const char16_t* text;
    };
    for (const Case& c : {Case{1001, u"line 1\nline 2"}, Case{1002, u"123456789"},
                          Case{1009, u"12 KB"}, Case{1006, u"news"}, Case{1, u"<b>not bold</b>"}}) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(main.SetControlText(c.id, c.text));
        EXPECT_EQ(TextOf(main.Control(c.id)), QString::fromUtf16(c.text));
    }
    // Setting the text of a progress bar succeeds but shows nothing.
    EXPECT_TRUE(main.SetControlText(1008, u"ignored")); // a progress bar has no text to show
    // The size label is plain text, so markup in a new text is not rendered.
    EXPECT_EQ(main.ControlAs<QLabel>(1009)->textFormat(), Qt::PlainText);
}

TEST_F(TemplateDialogTest, TheLabelWithoutAnIdIsFoundByMinusOne) {
    TemplateDialog dialog(Template(kRegistrationTemplate));
    // kNoControlId finds the one control without an id, whose object name is "control-1".
    auto* label = dialog.ControlAs<QLabel>(kNoControlId);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->objectName(), QStringLiteral("control-1"));
    // Its geometry is the 7, 108, 17, 8 dialog-unit rectangle converted by the dialog.
    EXPECT_EQ(label->geometry(), dialog.DialogUnitsToPixels(QRect(7, 108, 17, 8)));
    EXPECT_TRUE(dialog.SetControlText(kNoControlId, u"〒"));
    EXPECT_EQ(label->text(), QStringLiteral("〒"));
}

// The main window has its own entry in the task bar: an application window, which every panel
// lists, where the other dialogs are dialog windows.
TEST_F(TemplateDialogTest, OnlyTheMainWindowLacksACloseBoxAndIsAnApplicationWindow) {
    struct Case {
        int templateId;
        bool closeBox;
        Qt::WindowType type;
    };
    // The main window is a Qt::Window without a close box or system menu. The other dialogs are
    // Qt::Dialog with both. None has a minimize or maximize button.
    for (const Case& c : {Case{kMainWindowTemplate, false, Qt::Window},
                          Case{kRegistrationTemplate, true, Qt::Dialog},
                          Case{kWiFiSettingsTemplate, true, Qt::Dialog},
                          Case{kPolicyAgreementTemplate, true, Qt::Dialog}}) {
        SCOPED_TRACE(c.templateId);
        TemplateDialog dialog(Template(c.templateId));
        const Qt::WindowFlags flags = dialog.windowFlags();
        EXPECT_EQ(dialog.windowType(), c.type);
        EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
        EXPECT_TRUE(flags & Qt::WindowTitleHint);
        EXPECT_EQ(bool(flags & Qt::WindowCloseButtonHint), c.closeBox);
        EXPECT_EQ(bool(flags & Qt::WindowSystemMenuHint), c.closeBox);
        EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    }
}

// Radio buttons in two groups under a frame that comes after them in the template, as a dialog
// with option groups is laid out.
constexpr ControlTemplate kOptionControls[] = {
    {10, ControlKind::RadioButton, 10, 12, 60, 10, kStyleTabStop | kStyleGroup, u"A1"},
    {11, ControlKind::RadioButton, 10, 24, 60, 10, 0, u"A2"},
    {20, ControlKind::RadioButton, 80, 12, 60, 10, kStyleTabStop | kStyleGroup, u"B1"},
    {21, ControlKind::RadioButton, 80, 24, 60, 10, 0, u"B2"},
    {30, ControlKind::GroupBox, 4, 2, 150, 40, kStyleGroup, u"Options"},
    {31, ControlKind::Edit, 4, 50, 150, 30,
     kStyleTabStop | kStyleBorder | kStyleMultiLine | kStyleWantReturn, nullptr},
    {1, ControlKind::DefaultPushButton, 4, 90, 50, 14, kStyleTabStop, u"OK"},
};
// A small template of its own: 10 and 20 carry kStyleGroup and each starts a radio group. The
// frame comes after the buttons in the table, and the multi-line edit wants Return.
constexpr DialogTemplate kOptionDialog{.id = 900,
                                       .cx = 160,
                                       .cy = 110,
                                       .style = kDialogCaption | kDialogSystemMenu,
                                       .caption = u"Options",
                                       .fontFace = kShellDialogFont,
                                       .fontPointSize = 8,
                                       .controls = kOptionControls};

TEST_F(TemplateDialogTest, RadioGroupsAndFramesBehaveAsInTheTemplate) {
    TemplateDialog dialog(kOptionDialog);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    auto* a1 = dialog.ControlAs<QRadioButton>(10);
    auto* a2 = dialog.ControlAs<QRadioButton>(11);
    auto* b1 = dialog.ControlAs<QRadioButton>(20);
    auto* b2 = dialog.ControlAs<QRadioButton>(21);
    ASSERT_TRUE(a1 && a2 && b1 && b2);

    // Only the first radio button of a group is a tab stop until another one is checked.
    EXPECT_EQ(TabStops(dialog), (std::vector<int>{10, 20, 31, 1}));

    // Clicked on their indicators: Qt takes clicks on the circle and the text only.
    const auto click = [](QRadioButton* radio) {
        // x = 4 at mid-height hits the indicator circle.
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(4, radio->height() / 2));
    };
    click(a1);
    click(b2);
    // After a1, b2 and a2 are clicked, group A holds a2 and group B holds b2, since each click
    // clears only its own group.
    click(a2);
    // Each group clears only its own buttons.
    EXPECT_FALSE(a1->isChecked());
    EXPECT_TRUE(a2->isChecked());
    EXPECT_FALSE(b1->isChecked());
    EXPECT_TRUE(b2->isChecked());

    // The frame stays behind the buttons drawn inside it.
    for (QRadioButton* radio : {a1, a2, b1, b2}) {
        // childAt returns the button, not the frame, although the frame is created after the
        // buttons.
        EXPECT_EQ(dialog.childAt(radio->geometry().center()), radio);
    }
    // Tab now goes to the checked button of each group.
    EXPECT_EQ(TabStops(dialog), (std::vector<int>{11, 21, 31, 1}));

    // An edit that wants Enter keeps it as a new line.
    int okClicks = 0;
    QObject::connect(dialog.ControlAs<QPushButton>(1), &QPushButton::clicked, [&] { ++okClicks; });
    auto* edit = dialog.ControlAs<QPlainTextEdit>(31);
    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("a"));
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClicks(edit, QStringLiteral("b"));
    EXPECT_EQ(edit->toPlainText(), QStringLiteral("a\nb"));
    // Return in this edit inserts a new line and does not press the default OK button.
    EXPECT_EQ(okClicks, 0);
}

} // namespace
} // namespace korvane
