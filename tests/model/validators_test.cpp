/*
 * Checks each entity's validator: the class the factory chooses, and the field errors and reasons
 * returned for validate, for validate with a running clock, and for the allow-create, allow-edit
 * and allow-delete checks. Records are built in a draft context separate from main, the way an
 * editor holds them, and are linked to a course and optionally a task. Each case gives a builder,
 * an operation, the expected answer and the exact error object, and run compares both. Field
 * errors map a field key to a message, and refusals put one message under reason_fmt.
 */
#include "model_fixture.h"

#include "services/derived_values.h"
#include "services/mediator.h"
#include "services/validators.h"

using namespace zorv;
using namespace zorv::model_test;
using Json = nlohmann::json;

namespace {

// The operations a case can ask for; ValidateRunning is the time-entry validate with its
// running-clock flag set.
enum class Op { Validate, ValidateRunning, AllowCreating, AllowEditing, AllowDeleting };

bool ask(Validator& v, Op op, const RecordPtr& r, Json& errors)
{
    switch (op) {
    case Op::Validate: return v.validate(r, errors);
    // The cast is by reference, so asking this of a validator that is not a TimeEntryValidator
    // throws bad_cast.
    case Op::ValidateRunning: return dynamic_cast<TimeEntryValidator&>(v).validate(r, true, errors);
    case Op::AllowCreating: return v.allowCreating(r, errors);
    case Op::AllowEditing: return v.allowEditing(r, errors);
    case Op::AllowDeleting: return v.allowDeleting(r, errors);
    }
    return false;
}

class Validators : public ModelFixture {
protected:
    void SetUp() override
    {
        ModelFixture::SetUp();
        // A second context from the factory; records made here stay out of the main context, and
        // every case of a test shares it.
        draft = MediatorFactory::instance().newManagedObjectContext();
    }

    // Stores the folded name directly, so duplicate checks can find it without setNameForUpdate.
    RecordPtr project(ObjectContext& ctx, const char* name, bool archived = false)
    {
        return make(ctx, "Project", {{"name", S(name)}, {"normalizedName", Value(normalizeText(name))}, {"complete", Value(archived)}});
    }
    static std::string normalizeText(const char* name);

    // A record in the draft context linked to a course (and a task), as an editor would hold it.
    RecordPtr entry(const char* entity, std::initializer_list<std::pair<const char*, Value>> fields, bool archived = false,
                    std::optional<double> taskPercent = std::nullopt)
    {
        // The record, its course and any task are all made in the draft context; archived sets the
        // course's complete flag.
        auto r = make(*draft, entity, fields);
        r->setLink("relatedProject", project(*draft, "P", archived));
        if (taskPercent) {
            // taskPercent sets percentageComplete, which decides whether the task counts as
            // complete.
            auto t = make(*draft, "Task", {{"name", S("T")}, {"percentageComplete", Value(*taskPercent)}});
            r->setLink("relatedTask", t);
        }
        return r;
    }

    // The record builder runs when the case runs, but records made by earlier cases stay in the
    // shared draft context, so later cases see them.
    struct Case {
        const char* what;
        std::function<RecordPtr()> record;
        Op op;
        bool allowed;
        Json errors;
    };
    // Each case gets a new record, a validator chosen by the record's entity name, and an empty
    // error object, so errors from earlier cases cannot carry over.
    void run(const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            auto r = c.record();
            auto validator = makeValidator(r->entityName());
            Json errors = Json::object();
            EXPECT_EQ(ask(*validator, c.op, r, errors), c.allowed) << c.what;
            // The whole object is compared, so every expected key must appear and no other key
            // may.
            EXPECT_EQ(errors, c.errors) << c.what;
        }
    }

    std::unique_ptr<ObjectContext> draft;
};

// Folds by lower-casing each byte only; unlike the name setter, it leaves accents as they are.
std::string Validators::normalizeText(const char* name)
{
    std::string out;
    for (const char* p = name; *p; ++p)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return out;
}

const Json none = Json::object();
// Maps each given key to the same message, "Mandatory" by default, so field({"date", "hours"})
// gives {"date": "Mandatory", "hours": "Mandatory"}.
Json field(std::initializer_list<const char*> keys, const char* message = "Mandatory")
{
    Json j = Json::object();
    for (auto k : keys)
        j[k] = message;
    return j;
}
// A refusal carries its message under the single key reason_fmt.
Json reason(const char* message) { return {{"reason_fmt", message}}; }

TEST_F(Validators, FactoryGivesEachEntityItsValidator)
{
    // Each entity name maps to its own validator class; VariableIncome maps to
    // DerivedIncomeValidator.
    EXPECT_NE(dynamic_cast<TagValidator*>(makeValidator("Tag").get()), nullptr);
    EXPECT_NE(dynamic_cast<ClientValidator*>(makeValidator("Client").get()), nullptr);
    EXPECT_NE(dynamic_cast<ProjectValidator*>(makeValidator("Project").get()), nullptr);
    EXPECT_NE(dynamic_cast<TaskValidator*>(makeValidator("Task").get()), nullptr);
    EXPECT_NE(dynamic_cast<TimeEntryValidator*>(makeValidator("TimeEntry").get()), nullptr);
    EXPECT_NE(dynamic_cast<ExpenseValidator*>(makeValidator("Expense").get()), nullptr);
    EXPECT_NE(dynamic_cast<LogEventValidator*>(makeValidator("LogEvent").get()), nullptr);
    EXPECT_NE(dynamic_cast<PersonCostValidator*>(makeValidator("PersonCost").get()), nullptr);
    EXPECT_NE(dynamic_cast<TaxRateValidator*>(makeValidator("TaxRate").get()), nullptr);
    EXPECT_NE(dynamic_cast<FixedIncomeValidator*>(makeValidator("FixedIncome").get()), nullptr);
    EXPECT_NE(dynamic_cast<DerivedIncomeValidator*>(makeValidator("VariableIncome").get()), nullptr);
    EXPECT_NE(dynamic_cast<AttachmentInfoValidator*>(makeValidator("AttachmentInfo").get()), nullptr);
    // The entity services hold the same kinds.
    EXPECT_NE(dynamic_cast<TimeEntryValidator*>(&MediatorFactory::instance().timeEntryMediator().validator()), nullptr);
    EXPECT_NE(dynamic_cast<DerivedIncomeValidator*>(&MediatorFactory::instance().derivedIncomeMediator().validator()), nullptr);

    Json errors = Json::object();
    // A null record is refused by every operation and adds nothing to the errors.
    for (const char* entity : {"Tag", "Project", "TimeEntry", "TaxRate", "AttachmentInfo"}) {
        auto v = makeValidator(entity);
        EXPECT_FALSE(v->validate(nullptr, errors)) << entity;
        EXPECT_FALSE(v->allowCreating(nullptr, errors)) << entity;
        EXPECT_FALSE(v->allowEditing(nullptr, errors)) << entity;
        EXPECT_FALSE(v->allowDeleting(nullptr, errors)) << entity;
    }
    EXPECT_EQ(errors, none);
}

TEST_F(Validators, TimeEntries)
{
    const Value today = Value(day(2012, 5, 5));
    // Zero hours fail plain validation but pass with the clock running. Without a course, plain
    // validation reports only project_key, while the running check also reports date. An approved
    // level of 1 or more refuses edits, deletes and creates; when the course is also archived, the
    // archive reason is the one expected. A task at 100 percent is complete, and one at 99.5 is
    // not.
    run({
        {"complete entry", [&] { return entry("TimeEntry", {{"dateUTC", today}, {"hours", Value(1.0)}}); }, Op::Validate, true, none},
        {"zero hours", [&] { return entry("TimeEntry", {{"dateUTC", today}, {"hours", Value(0.0)}}); }, Op::Validate, false,
         field({"hours"})},
        {"zero hours, clock running", [&] { return entry("TimeEntry", {{"dateUTC", today}, {"hours", Value(0.0)}}); },
         Op::ValidateRunning, true, none},
        {"no date, no hours", [&] { return entry("TimeEntry", {}); }, Op::Validate, false, field({"date", "hours"})},
        {"no course: only the course is reported", [&] { return make(*draft, "TimeEntry", {}); }, Op::Validate, false,
         field({"project_key"})},
        {"no course, clock running: all", [&] { return make(*draft, "TimeEntry", {}); }, Op::ValidateRunning, false,
         field({"project_key", "date"})},
        {"approved: edit", [&] { return entry("TimeEntry", {{"approvedLevel", Value(std::int64_t(1))}}); }, Op::AllowEditing, false,
         reason("Already approved")},
        {"approved: delete", [&] { return entry("TimeEntry", {{"approvedLevel", Value(std::int64_t(1))}}); }, Op::AllowDeleting,
         false, reason("Already approved")},
        {"approved: create", [&] { return entry("TimeEntry", {{"approvedLevel", Value(std::int64_t(2))}}); }, Op::AllowCreating,
         false, reason("Already approved")},
        {"archived course", [&] { return entry("TimeEntry", {{"approvedLevel", Value(std::int64_t(1))}}, true); }, Op::AllowEditing,
         false, reason("Project is archived")},
        {"complete task", [&] { return entry("TimeEntry", {}, false, 100.0); }, Op::AllowEditing, false, reason("Task is complete")},
        {"task at 99.5", [&] { return entry("TimeEntry", {}, false, 99.5); }, Op::AllowDeleting, true, none},
        {"unapproved", [&] { return entry("TimeEntry", {{"approvedLevel", Value(std::int64_t(0))}}); }, Op::AllowEditing, true, none},
    });
}

TEST_F(Validators, TaskOfAnArchivedCourse)
{
    // The entry's own course is live, but its task belongs to an archived course, and that alone
    // refuses the edit.
    auto r = entry("LogEvent", {});
    auto task = make(*draft, "Task", {{"name", S("T")}});
    task->setLink("relatedProject", project(*draft, "Old", true));
    r->setLink("relatedTask", task);
    Json errors = Json::object();
    EXPECT_FALSE(makeValidator("LogEvent")->allowEditing(r, errors));
    EXPECT_EQ(errors, reason("Project is archived"));
}

TEST_F(Validators, ExpensesAndLogEvents)
{
    const Value today = Value(day(2012, 5, 5));
    const Value mileage = Value(std::int64_t(1));
    // A plain expense needs a positive amount, and an empty one also lacks a course and a date. A
    // mileage expense passes with a distance even at amount 0, or with a positive amount and no
    // distance, but fails with neither or with a negative amount. Events need non-empty text,
    // reported under description.
    run({
        {"expense", [&] { return entry("Expense", {{"dateUTC", today}, {"amount", D("12.5")}}); }, Op::Validate, true, none},
        {"expense of 0", [&] { return entry("Expense", {{"dateUTC", today}, {"amount", D("0")}}); }, Op::Validate, false,
         field({"amount"})},
        {"negative expense", [&] { return entry("Expense", {{"dateUTC", today}, {"amount", D("-3")}}); }, Op::Validate, false,
         field({"amount"})},
        {"empty expense", [&] { return make(*draft, "Expense", {}); }, Op::Validate, false, field({"project_key", "date", "amount"})},
        {"mileage 10 km at 0", [&] { return entry("Expense", {{"expenseType", mileage}, {"dateUTC", today}, {"quantity", D("10")}, {"amount", D("0")}}); },
         Op::Validate, true, none},
        {"mileage with amount only", [&] { return entry("Expense", {{"expenseType", mileage}, {"dateUTC", today}, {"amount", D("4")}}); },
         Op::Validate, true, none},
        {"mileage without distance", [&] { return entry("Expense", {{"expenseType", mileage}, {"dateUTC", today}, {"amount", D("0")}}); },
         Op::Validate, false, field({"amount"})},
        {"mileage negative", [&] { return entry("Expense", {{"expenseType", mileage}, {"dateUTC", today}, {"quantity", D("10")}, {"amount", D("-1")}}); },
         Op::Validate, false, field({"amount"})},
        {"approved expense", [&] { return entry("Expense", {{"approvedLevel", Value(std::int64_t(1))}}); }, Op::AllowDeleting, false,
         reason("Already approved")},
        {"event", [&] { return entry("LogEvent", {{"dateUTC", today}, {"desc", S("Exam")}}); }, Op::Validate, true, none},
        {"event without text", [&] { return entry("LogEvent", {{"dateUTC", today}, {"desc", S("")}}); }, Op::Validate, false,
         field({"description"})},
        {"empty event", [&] { return make(*draft, "LogEvent", {}); }, Op::Validate, false, field({"project_key", "date", "description"})},
        {"approved event", [&] { return entry("LogEvent", {{"approvedLevel", Value(std::int64_t(3))}}); }, Op::AllowCreating, false,
         reason("Already approved")},
    });
}

TEST_F(Validators, Incomes)
{
    const Value today = Value(day(2012, 5, 5));
    // An empty fixed income reports course, key, amount and date; with a client set, the key error
    // is gone while the course is still reported. For a variable income, a rate per unit of 0 is
    // reported as mandatory, and equal start and end dates flag both date fields.
    run({
        {"fixed", [&] { return entry("FixedIncome", {{"dateUTC", today}, {"amount", D("100")}}); }, Op::Validate, true, none},
        {"fixed, empty", [&] { return make(*draft, "FixedIncome", {}); }, Op::Validate, false,
         field({"project_key", "key", "amount", "date"})},
        {"fixed with client only", [&] {
             auto r = make(*draft, "FixedIncome", {{"dateUTC", today}, {"amount", D("-5")}});
             r->setLink("relatedClient", make(*draft, "Client", {{"name", S("C")}}));
             return r;
         }, Op::Validate, false, field({"project_key", "amount"})},
        {"variable", [&] { return entry("VariableIncome", {{"amountPerUnit", D("30")}, {"startDateUTC", Value(day(2012, 1, 1))}, {"endDateUTC", Value(day(2012, 1, 2))}}); },
         Op::Validate, true, none},
        {"variable, same start and end", [&] { return entry("VariableIncome", {{"amountPerUnit", D("0")}, {"startDateUTC", Value(day(2012, 1, 1))}, {"endDateUTC", Value(day(2012, 1, 1))}}); },
         Op::Validate, false, Json{{"amount_per_unit", "Mandatory"}, {"start_date", "Start date must be earlier than the end date"},
                                   {"end_date", "Start date must be earlier than the end date"}}},
        {"income of an archived course", [&] { return entry("VariableIncome", {}, true); }, Op::AllowDeleting, false,
         reason("Project is archived")},
        {"income of a complete task", [&] { return entry("FixedIncome", {}, false, 100.0); }, Op::AllowCreating, false,
         reason("Task is complete")},
    });
}

TEST_F(Validators, NameRulesAndDeletion)
{
    // The main context holds a live course folded as fisica, an archived course, a course used
    // only by a deleted entry, a course with a task, and two clients, one of them linked to a
    // course.
    project(*main, "Fisica");
    auto archived = project(*main, "Closed", true);
    auto used = project(*main, "Used");
    auto withTask = project(*main, "Planned");
    auto gone = make(*main, "TimeEntry", {{"entityDeleted", Value(true)}});
    gone->setLink("relatedProject", used);
    auto task = make(*main, "Task", {{"name", S("Lab")}, {"normalizedName", S("lab")}});
    task->setLink("relatedProject", withTask);
    auto client = make(*main, "Client", {{"name", S("ACME")}, {"normalizedName", S("acme")}});
    used->setLink("relatedClient", client);
    make(*main, "Client", {{"name", S("Free")}, {"normalizedName", S("free")}});
    save();

    // Gets the draft-context copy of a saved record, so changes made to it in a case stay out of
    // main.
    auto inDraft = [&](const RecordPtr& r) { return Mediator::getDraftObjectForLocalStoredObject(r, *draft); };
    auto newProject = [&](const char* name) {
        auto p = draft->insert("Project");
        derived::setNameForUpdate(p, std::string(name));
        return p;
    };
    // Duplicate checks compare folded names, so Física clashes with the saved Fisica. A record
    // keeps its own name without clashing, and a name stored with no folded form still clashes
    // with Used.
    run({
        {"folded duplicate", [&] { return newProject("Física"); }, Op::Validate, false, field({"name"}, "Duplicate")},
        {"own unchanged name", [&] { return inDraft(used); }, Op::Validate, true, none},
        // Records whose deletion is still to be sent count for nothing, as on the service.
        {"name of a soft-deleted course", [&] {
             auto p = newProject("Ghost");
             auto old = project(*draft, "ghost");
             // A record marked deleted in the draft frees its name for the new course.
             old->setValue("entityDeleted", true);
             return p;
         }, Op::Validate, true, none},
        {"name set without its folded form", [&] { return make(*draft, "Project", {{"name", S("USED")}}); }, Op::Validate, false,
         field({"name"}, "Duplicate")},
        {"no name", [&] { return draft->insert("Project"); }, Op::Validate, false, field({"name"})},
        {"empty name", [&] { return newProject(""); }, Op::Validate, false, field({"name"})},
        {"course with only a soft-deleted entry", [&] { return inDraft(used); }, Op::AllowDeleting, true, none},
        {"course with a live entry", [&] {
             auto p = inDraft(used);
             // An unsaved event in the draft linked to the course counts as an actual and blocks
             // deletion; deleted entries and the archive flag do not.
             make(*draft, "LogEvent", {})->setLink("relatedProject", p);
             return p;
         }, Op::AllowDeleting, false, reason("Project already has actuals reported")},
        {"course with a task", [&] { return inDraft(withTask); }, Op::AllowDeleting, false, reason("Project has tasks defined")},
        {"archived course may be deleted", [&] { return inDraft(archived); }, Op::AllowDeleting, true, none},
        {"client duplicate", [&] {
             auto c = draft->insert("Client");
             derived::setNameForUpdate(c, std::string("Acme"));
             return c;
         }, Op::Validate, false, field({"name"}, "Duplicate")},
        {"client in use", [&] { return inDraft(client); }, Op::AllowDeleting, false, reason("Client is being used by a project")},
        {"client of a soft-deleted course only", [&] {
             auto c = inDraft(client);
             // Marking the client's only course deleted in the draft frees the client for
             // deletion, without saving anything.
             inDraft(used)->setValue("entityDeleted", true);
             return c;
         }, Op::AllowDeleting, true, none},
        {"task of archived course", [&] {
             auto t = make(*draft, "Task", {});
             // A task is refused editing when its course is archived.
             t->setLink("relatedProject", inDraft(archived));
             return t;
         }, Op::AllowEditing, false, reason("Project is archived")},
        {"task alike in another course", [&] {
             auto t = draft->insert("Task");
             // Task names are compared within their course: LAB folds like the saved lab and
             // clashes only under the course that holds it.
             derived::setNameForUpdate(t, std::string("LAB"));
             t->setLink("relatedProject", inDraft(used));
             return t;
         }, Op::Validate, true, none},
        {"task alike in the same course", [&] {
             auto t = draft->insert("Task");
             derived::setNameForUpdate(t, std::string("LAB"));
             t->setLink("relatedProject", inDraft(withTask));
             return t;
         }, Op::Validate, false, field({"name"}, "Duplicate")},
        {"task without name and course", [&] { return draft->insert("Task"); }, Op::Validate, false, field({"name", "project_key"})},
        {"task with actuals", [&] {
             auto t = inDraft(task);
             // An unsaved expense linked to the task counts as an actual and blocks deleting the
             // task.
             make(*draft, "Expense", {})->setLink("relatedTask", t);
             return t;
         }, Op::AllowDeleting, false, reason("Task already has actuals reported")},
    });
}

TEST_F(Validators, UnsavedRecordsOfTheDraftCountAsDuplicates)
{
    // Both clients exist only in the draft, and the second clashes with the first's folded name.
    auto first = draft->insert("Client");
    derived::setNameForUpdate(first, std::string("Zeta"));
    auto second = draft->insert("Client");
    derived::setNameForUpdate(second, std::string("zeta"));
    Json errors = Json::object();
    EXPECT_FALSE(makeValidator("Client")->validate(second, errors));
    EXPECT_EQ(errors, field({"name"}, "Duplicate"));
    // The main context, where neither was saved, sees no duplicate.
    auto alone = main->insert("Client");
    derived::setNameForUpdate(alone, std::string("Zeta"));
    errors = Json::object();
    // The main context does not see the draft's unsaved records, so the same name passes there.
    EXPECT_TRUE(makeValidator("Client")->validate(alone, errors));
}

TEST_F(Validators, RatesAndTags)
{
    // A cost rate needs an amount and a start strictly before its end, though an open end is
    // allowed. A tax rate that is 0 or absent is refused with the message shown, while 7.5 passes,
    // and a tag without a name passes.
    run({
        {"cost rate on one day", [&] { return make(*draft, "PersonCost", {{"amountPerHour", D("20")}, {"startDateUTC", Value(day(2012, 2, 1))}, {"endDateUTC", Value(day(2012, 2, 1))}}); },
         Op::Validate, false, field({"start_date", "end_date"}, "Start date must be earlier than the end date")},
        {"cost rate open", [&] { return make(*draft, "PersonCost", {{"amountPerHour", D("20")}, {"startDateUTC", Value(day(2012, 2, 1))}}); },
         Op::Validate, true, none},
        {"cost rate without amount", [&] { return make(*draft, "PersonCost", {}); }, Op::Validate, false, field({"amount_per_hour"})},
        {"tax rate 0", [&] { return make(*draft, "TaxRate", {{"value", D("0")}}); }, Op::Validate, false, field({"value"}, "Field must be >= 0")},
        {"tax rate absent", [&] { return make(*draft, "TaxRate", {}); }, Op::Validate, false, field({"value"}, "Field must be >= 0")},
        {"tax rate 7.5", [&] { return make(*draft, "TaxRate", {{"value", D("7.5")}}); }, Op::Validate, true, none},
        {"tag without name", [&] { return make(*draft, "Tag", {}); }, Op::Validate, true, none},
    });
}

TEST_F(Validators, AttachmentsFollowTheirOwner)
{
    // Makes an attachment in the draft, linked to its owner through the given link name.
    auto attached = [&](const RecordPtr& owner, const char* link) {
        auto a = make(*draft, "AttachmentInfo", {});
        a->setLink(link, owner);
        return a;
    };
    // An attachment with no owner is refused with an empty error object. Otherwise it takes on its
    // owner's checks: approval, missing fields, and an archived course reached through a task.
    // When a client link is set as well, an archived course on the same attachment is expected not
    // to refuse editing.
    run({
        {"orphan validate", [&] { return make(*draft, "AttachmentInfo", {}); }, Op::Validate, false, none},
        {"orphan delete", [&] { return make(*draft, "AttachmentInfo", {}); }, Op::AllowDeleting, false, none},
        {"of an approved entry", [&] { return attached(entry("TimeEntry", {{"approvedLevel", Value(std::int64_t(1))}}), "relatedTimeEntry"); },
         Op::AllowCreating, false, reason("Already approved")},
        {"of an incomplete entry", [&] { return attached(entry("Expense", {}), "relatedExpense"); }, Op::Validate, false,
         field({"date", "amount"})},
        {"of a valid event", [&] { return attached(entry("LogEvent", {{"dateUTC", Value(day(2012, 1, 1))}, {"desc", S("x")}}), "relatedLogEvent"); },
         Op::AllowEditing, true, none},
        {"of a task of an archived course", [&] {
             auto t = make(*draft, "Task", {{"name", S("T")}});
             t->setLink("relatedProject", project(*draft, "A", true));
             return attached(t, "relatedTask");
         }, Op::AllowDeleting, false, reason("Project is archived")},
        {"client before course", [&] {
             auto a = attached(project(*draft, "A", true), "relatedProject");
             a->setLink("relatedClient", make(*draft, "Client", {{"name", S("C")}}));
             return a;
         }, Op::AllowEditing, true, none},
    });
}

} // namespace
