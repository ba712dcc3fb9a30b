// Amounts typed the way the screen shows them, in English and German: stored whole, or refused
// at the field with the stored amount untouched.
#include "journey.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using journey::Journey;
using journey::textOf;

namespace {

struct Typed {
    const char* name;
    const char* text;
    // Used as the suffix of the test name.
    double stored; // what the expense holds after Save; 2500 (unchanged) when refused
    bool refused;
};

double storedAmount(const Journey& j)
{
    // Reads the first line of the CLI's Expense list as JSON; typeAmount seeds exactly one
    // expense, so that line is the one edited.
    return QJsonDocument::fromJson(j.cli({"list", "Expense"}).split('\n').first().toUtf8()).object().value("amount").toDouble();
}

void typeAmount(const Typed& t)
{
    // A new Journey and store for each parameter, in a phone-sized window.
    Journey j({390, 844});
    // Marks the intro as seen, then seeds a project and a 2500 expense dated today; 2500 is the
    // amount a refusal must leave unchanged.
    j.cli({"settings", "introScreenDisplayed", "true"});
    const QString course = j.cli({"add", "Project", "name=Maths"});
    j.cli({"add", "Expense", "amount=2500", "desc=Books", "dateUTC=" + QDate::currentDate().toString("yyyy-MM-dd"),
           "relatedProject=" + course});
    ASSERT_TRUE(j.start());
    j.click(j.findText("Books"));
    j.click(j.find("editorRight"));
    QQuickItem* field = j.find("field12");
    ASSERT_TRUE(field);
    j.click(field);
    // Ctrl+A selects the old amount so the typed text replaces it instead of being appended.
    j.key(Qt::Key_A, Qt::ControlModifier);
    j.type(QString::fromUtf8(t.text));
    // Tab leaves the field, which is the point where the cases expect the value to be read or the
    // message to appear.
    j.key(Qt::Key_Tab);
    // Waits up to 3 s for an expected message, but only 300 ms when checking there is none, so
    // passing cases do not wait out the longer timeout.
    QQuickItem* error = j.find("fieldError12", t.refused ? 3000 : 300);
    if (t.refused) {
        ASSERT_TRUE(error) << "no message at the field for " << t.text;
        EXPECT_FALSE(textOf(error).isEmpty());
        // A refused entry must leave the person's text in the field so it can be corrected.
        EXPECT_EQ(textOf(j.find("field12")), QString::fromUtf8(t.text)) << "the typed text was taken away";
    } else {
        EXPECT_FALSE(error) << textOf(error).toStdString();
    }
    // Saves with Ctrl+S, then waits 500 ms before the CLI reads the store.
    j.key(Qt::Key_S, Qt::ControlModifier);
    j.settle(500);
    EXPECT_DOUBLE_EQ(storedAmount(j), t.stored) << t.text;
}

class EnglishAmount : public ::testing::TestWithParam<Typed> {};
class GermanAmount : public ::testing::TestWithParam<Typed> {};

TEST_P(EnglishAmount, StoredAsTypedOrRefusedAtTheField) { typeAmount(GetParam()); }
TEST_P(GermanAmount, StoredAsTypedOrRefusedAtTheField) { typeAmount(GetParam()); }

// The lambda names each instance by its name field, so a failure shows "grouped" or "exponent"
// rather than an index.
INSTANTIATE_TEST_SUITE_P(Typed, EnglishAmount,
                         ::testing::Values(Typed{"grouped", "2,501", 2501, false}, Typed{"cents", "1,234.56", 1234.56, false},
                                           Typed{"symbol", "$12.50", 12.5, false}, Typed{"exponent", "1e5", 2500, true},
                                           Typed{"nonsense", "abc!!", 2500, true}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Typed, GermanAmount,
                         ::testing::Values(Typed{"grouped", "2.501", 2501, false}, Typed{"decimal", "3,50", 3.5, false},
                                           Typed{"symbol", "1.234,56 €", 1234.56, false}, Typed{"nonsense", "12,5x", 2500, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
