/*
 * Builds the fixed data model once, from a literal list of entity specs, into numbered entity
 * definitions with their fields, links and SQL names, then derives the CREATE TABLE and CREATE
 * INDEX statements for a new store. The constructor works in three passes: entities are sorted by
 * name and numbered from 1, then link targets are resolved to those numbers, then many-to-many
 * links are paired into join tables whose names are written back into both link definitions. The
 * entity index and the entity number are tied: entity N sits at position N - 1, and later lookups
 * by number depend on this.
 */
#include "store/schema.h"

#include <algorithm>
#include <map>
#include <cctype>
#include <stdexcept>

namespace zorv {

namespace {

// Upper-cases byte by byte for column and table names; the cast to unsigned char keeps
// std::toupper defined for bytes above 127. For example, "dateUTC" becomes "DATEUTC", which gives
// the column "ZDATEUTC".
std::string upper(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

using F = FieldType;

// The raw description of one entity before numbering; link targets are still entity names here and
// become numbers in the Schema constructor.
struct EntitySpec {
    const char* name;
    std::vector<std::pair<const char*, FieldType>> fields;
    // name, kind, target entity name, inverse
    std::vector<std::tuple<const char*, LinkKind, const char*, const char*>> links;
};

// Short aliases so the link lists in model() stay on one line each.
constexpr auto One = LinkKind::ToOne;
constexpr auto Many = LinkKind::ToMany;
constexpr auto M2M = LinkKind::ManyToMany;

// The list order here does not matter, because the Schema constructor sorts it by name. An empty
// inverse string marks a link with no inverse, as Task's directParent has. Every target name must
// match an entity name here, or the constructor throws std::logic_error.
std::vector<EntitySpec> model()
{
    return {
        {"AttachmentInfo",
         {{"key", F::String}, {"filename", F::String}, {"localFilename", F::String}, {"contentType", F::String},
          {"fileSize", F::Int64}, {"dataKey", F::String}, {"url", F::String}, {"storedLocally", F::Boolean},
          {"storedRemotely", F::Boolean}, {"modificationDate", F::Date}, {"entityDeleted", F::Boolean}},
         {{"relatedProject", One, "Project", "relatedAttachmentsInfo"},
          {"relatedTask", One, "Task", "relatedAttachmentsInfo"},
          {"relatedClient", One, "Client", "relatedAttachmentsInfo"},
          {"relatedTimeEntry", One, "TimeEntry", "relatedAttachmentsInfo"},
          {"relatedExpense", One, "Expense", "relatedAttachmentsInfo"},
          {"relatedLogEvent", One, "LogEvent", "relatedAttachmentsInfo"}}},
        {"Client",
         {{"key", F::String}, {"name", F::String}, {"normalizedName", F::String}, {"address", F::String},
          {"phone", F::String}, {"fax", F::String}, {"email", F::String}, {"fiscalNumber", F::String},
          {"notes", F::String}, {"modificationDate", F::Date}, {"entityDeleted", F::Boolean}},
         {{"relatedProjects", Many, "Project", "relatedClient"},
          {"relatedFixedIncomes", Many, "FixedIncome", "relatedClient"},
          {"relatedVariableIncomes", Many, "VariableIncome", "relatedClient"},
          {"relatedAttachmentsInfo", Many, "AttachmentInfo", "relatedClient"},
          {"relatedTags", M2M, "Tag", "relatedClients"}}},
        {"Expense",
         {{"key", F::String}, {"expenseType", F::Int32}, {"desc", F::String}, {"normalizedDesc", F::String},
          {"dateUTC", F::Date}, {"dateTime", F::Date}, {"amount", F::Decimal}, {"taxRate", F::Decimal},
          {"quantity", F::Decimal}, {"startValue", F::Decimal}, {"baseMileageRate", F::Decimal},
          {"nonBillable", F::Boolean}, {"approvedLevel", F::Int32}, {"modificationDate", F::Date},
          {"entityDeleted", F::Boolean}},
         {{"relatedProject", One, "Project", "relatedExpenses"},
          {"relatedTask", One, "Task", "relatedExpenses"},
          {"relatedAttachmentsInfo", Many, "AttachmentInfo", "relatedExpense"},
          {"relatedTags", M2M, "Tag", "relatedExpenses"}}},
        {"FixedIncome",
         {{"key", F::String}, {"desc", F::String}, {"normalizedDesc", F::String}, {"amount", F::Decimal},
          {"dateUTC", F::Date}, {"date", F::Date}, {"notes", F::String}, {"modificationDate", F::Date},
          {"entityDeleted", F::Boolean}},
         {{"relatedProject", One, "Project", "relatedFixedIncomes"},
          {"relatedTask", One, "Task", "relatedFixedIncomes"},
          {"relatedClient", One, "Client", "relatedFixedIncomes"}}},
        {"LogEvent",
         {{"key", F::String}, {"desc", F::String}, {"normalizedDesc", F::String}, {"category", F::String},
          {"dateUTC", F::Date}, {"dateTime", F::Date}, {"approvedLevel", F::Int32}, {"modificationDate", F::Date},
          {"entityDeleted", F::Boolean}},
         {{"relatedProject", One, "Project", "relatedLogEvents"},
          {"relatedTask", One, "Task", "relatedLogEvents"},
          {"relatedAttachmentsInfo", Many, "AttachmentInfo", "relatedLogEvent"},
          {"relatedTags", M2M, "Tag", "relatedLogEvents"}}},
        {"Person",
         {{"key", F::String}, {"name", F::String}, {"normalizedName", F::String}, {"email", F::String},
          {"active", F::Boolean}, {"admin", F::Boolean}, {"external", F::Boolean}, {"externalID", F::String},
          {"dailyHourkHours", F::Float}, {"startDateUTC", F::Date}, {"startDate", F::Date}, {"endDate", F::Date},
          {"modificationDate", F::Date}, {"entityDeleted", F::Boolean}},
         {{"relatedCosts", Many, "PersonCost", "relatedPerson"},
          {"teamMembership", Many, "TeamMember", "relatedPerson"}}},
        {"PersonCost",
         {{"key", F::String}, {"amountPerHour", F::Decimal}, {"currency", F::String}, {"startDateUTC", F::Date},
          {"endDateUTC", F::Date}, {"startDate", F::Date}, {"endDate", F::Date}, {"modificationDate", F::Date},
          {"entityDeleted", F::Boolean}},
         {{"relatedPerson", One, "Person", "relatedCosts"}}},
        {"Project",
         {{"key", F::String}, {"name", F::String}, {"normalizedName", F::String}, {"code", F::String},
          {"budget", F::Decimal}, {"complete", F::Boolean}, {"notes", F::String}, {"modificationDate", F::Date},
          {"entityDeleted", F::Boolean}},
         {{"relatedClient", One, "Client", "relatedProjects"},
          {"relatedTasks", Many, "Task", "relatedProject"},
          {"relatedTimeEntries", Many, "TimeEntry", "relatedProject"},
          {"relatedExpenses", Many, "Expense", "relatedProject"},
          {"relatedLogEvents", Many, "LogEvent", "relatedProject"},
          {"relatedFixedIncomes", Many, "FixedIncome", "relatedProject"},
          {"relatedVariableIncomes", Many, "VariableIncome", "relatedProject"},
          {"relatedTeamMembers", Many, "TeamMember", "relatedProject"},
          {"relatedAttachmentsInfo", Many, "AttachmentInfo", "relatedProject"},
          {"relatedTags", M2M, "Tag", "relatedProjects"}}},
        {"QueuedOperation",
         {{"sequenceNumber", F::Int64}, {"operationType", F::Int32}, {"entityClass", F::String},
          {"relatedEntityId", F::String}, {"parameters", F::Bytes}, {"undoParameters", F::Bytes},
          {"status", F::Int32}, {"serverResponseType", F::Int32}, {"serverResponse", F::String}},
         {}},
        {"Tag",
         {{"name", F::String}, {"normalizedName", F::String}, {"entityDeleted", F::Boolean}},
         {{"relatedClients", M2M, "Client", "relatedTags"},
          {"relatedExpenses", M2M, "Expense", "relatedTags"},
          {"relatedLogEvents", M2M, "LogEvent", "relatedTags"},
          {"relatedProjects", M2M, "Project", "relatedTags"},
          {"relatedTasks", M2M, "Task", "relatedTags"},
          {"relatedTimeEntries", M2M, "TimeEntry", "relatedTags"}}},
        {"Task",
         {{"key", F::String}, {"name", F::String}, {"normalizedName", F::String}, {"code", F::String},
          {"effort", F::Float}, {"percentageComplete", F::Float}, {"dueDateUTC", F::Date}, {"dueDate", F::Date},
          {"level", F::Int32}, {"minutesWorked", F::Date}, {"notes", F::String}, {"modificationDate", F::Date},
          {"entityDeleted", F::Boolean}},
         {{"relatedProject", One, "Project", "relatedTasks"},
          {"directParent", One, "Task", ""},
          {"relatedTimeEntries", Many, "TimeEntry", "relatedTask"},
          {"relatedExpenses", Many, "Expense", "relatedTask"},
          {"relatedLogEvents", Many, "LogEvent", "relatedTask"},
          {"relatedFixedIncomes", Many, "FixedIncome", "relatedTask"},
          {"relatedVariableIncomes", Many, "VariableIncome", "relatedTask"},
          {"relatedAttachmentsInfo", Many, "AttachmentInfo", "relatedTask"},
          {"relatedTags", M2M, "Tag", "relatedTasks"}}},
        {"TaxRate",
         {{"key", F::String}, {"name", F::String}, {"normalizedName", F::String}, {"desc", F::String},
          {"normalizedDesc", F::String}, {"value", F::Decimal}, {"modificationDate", F::Date},
          {"entityDeleted", F::Boolean}},
         {}},
        {"TeamMember",
         {{"key", F::String}, {"manager", F::Boolean}, {"entityDeleted", F::Boolean}},
         {{"relatedPerson", One, "Person", "teamMembership"},
          {"relatedProject", One, "Project", "relatedTeamMembers"}}},
        {"TimeEntry",
         {{"key", F::String}, {"desc", F::String}, {"normalizedDesc", F::String}, {"dateUTC", F::Date},
          {"dateTime", F::Date}, {"hours", F::Float}, {"startTime", F::Int32}, {"nonBillable", F::Boolean},
          {"approvedLevel", F::Int32}, {"modificationDate", F::Date}, {"entityDeleted", F::Boolean}},
         {{"relatedProject", One, "Project", "relatedTimeEntries"},
          {"relatedTask", One, "Task", "relatedTimeEntries"},
          {"relatedAttachmentsInfo", Many, "AttachmentInfo", "relatedTimeEntry"},
          {"relatedTags", M2M, "Tag", "relatedTimeEntries"}}},
        {"VariableIncome",
         {{"key", F::String}, {"variableIncomeType", F::Int32}, {"amountPerUnit", F::Decimal}, {"desc", F::String},
          {"normalizedDesc", F::String}, {"startDateUTC", F::Date}, {"endDateUTC", F::Date}, {"startDate", F::Date},
          {"endDate", F::Date}, {"notes", F::String}, {"modificationDate", F::Date}, {"entityDeleted", F::Boolean}},
         {{"relatedProject", One, "Project", "relatedVariableIncomes"},
          {"relatedTask", One, "Task", "relatedVariableIncomes"},
          {"relatedClient", One, "Client", "relatedVariableIncomes"}}},
    };
}

} // namespace

// Int32, Int64 and Boolean share INTEGER, so the column type alone cannot tell them apart. The
// return after the switch covers values outside the enum, which the switch does not handle.
const char* sqlTypeName(FieldType type)
{
    switch (type) {
    case FieldType::String: return "VARCHAR";
    case FieldType::Decimal: return "DECIMAL";
    case FieldType::Float: return "FLOAT";
    case FieldType::Int32:
    case FieldType::Int64:
    case FieldType::Boolean: return "INTEGER";
    case FieldType::Date: return "TIMESTAMP";
    case FieldType::Bytes: return "BLOB";
    }
    return "BLOB";
}

// Linear search that returns the first field with this name, or nullptr when none matches;
// hasField is built on it.
const FieldDef* EntityDef::field(std::string_view n) const
{
    for (const auto& f : fields)
        if (f.name == n)
            return &f;
    return nullptr;
}

// Position of the field in `fields`, or -1 when absent. Per-record value vectors can be indexed by
// this position.
int EntityDef::fieldIndex(std::string_view n) const
{
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == n)
            return static_cast<int>(i);
    return -1;
}

// Same linear, first-match search as field(), over the links.
const LinkDef* EntityDef::link(std::string_view n) const
{
    for (const auto& l : links)
        if (l.name == n)
            return &l;
    return nullptr;
}

// Link position, or -1 when absent. Per-record link vectors are kept by this index.
int EntityDef::linkIndex(std::string_view n) const
{
    for (size_t i = 0; i < links.size(); ++i)
        if (links[i].name == n)
            return static_cast<int>(i);
    return -1;
}

// Function-local static, so the schema is built on the first call only; C++11 makes that
// initialisation thread-safe.
const Schema& Schema::instance()
{
    static const Schema schema;
    return schema;
}

// Linear search by name; returns nullptr for an unknown name rather than throwing.
const EntityDef* Schema::entity(std::string_view name) const
{
    for (const auto& e : entities_)
        if (e.name == name)
            return &e;
    return nullptr;
}

Schema::Schema()
{
    // Sorting by name fixes the entity numbers. std::string_view compares bytes, so AttachmentInfo
    // is 1, Tag is 10 and VariableIncome is 15.
    auto specs = model();
    std::sort(specs.begin(), specs.end(), [](const auto& a, const auto& b) { return std::string_view(a.name) < b.name; });
    int number = 1;
    for (const auto& s : specs) {
        EntityDef e;
        e.number = number++;
        e.name = s.name;
        // Table names follow the same rule as column names, for example "Tag" becomes "ZTAG".
        e.table = "Z" + upper(s.name);
        for (const auto& [fname, ftype] : s.fields)
            e.fields.push_back({fname, ftype, "Z" + upper(fname)});
        entities_.push_back(std::move(e));
    }
    // Resolves a target name after every entity is in entities_, so links may point at entities
    // later in the alphabet.
    auto numberOf = [this](const char* name) {
        const EntityDef* e = entity(name);
        if (!e)
            throw std::logic_error(std::string("unknown entity in model: ") + name);
        return e->number;
    };
    // specs and entities_ share one order, so specs[i].links belong to entities_[i].
    for (size_t i = 0; i < specs.size(); ++i) {
        for (const auto& [lname, kind, target, inverse] : specs[i].links) {
            LinkDef l;
            l.name = lname;
            l.kind = kind;
            l.target = numberOf(target);
            l.inverse = inverse;
            // Only a to-one link gets a column in its own table. To-many links have none here, and
            // the join-table fields of many-to-many links are filled in below.
            if (kind == LinkKind::ToOne)
                l.column = "Z" + upper(lname);
            entities_[i].links.push_back(std::move(l));
        }
    }

    // Join tables: the column holding keys of entity E is named after the link that points at E
    // from the other side; the entity whose column recurs across tables takes a numeric suffix,
    // counted in the order of its partners' numbers.
    std::map<int, int> recurrence; // entity number -> tables seen so far
    // Each many-to-many relation appears once here, taken from the side with the lower number,
    // even though both entities list it.
    std::vector<std::pair<int, int>> pairs; // (lower, higher) entity numbers in partner order
    for (auto& e : entities_)
        for (auto& l : e.links)
            if (l.kind == LinkKind::ManyToMany && e.number < l.target)
                pairs.emplace_back(e.number, l.target);
    // Tag links with everything; order its tables by the partner's number.
    std::sort(pairs.begin(), pairs.end(), [](auto a, auto b) {
        // Entity 10 is Tag in the sorted order, so the key is the non-Tag entity's number. The
        // pairs (2,10), (3,10), (5,10), (8,10), (10,11) and (10,14) get keys 2, 3, 5, 8, 11 and
        // 14, which are all distinct, so the unstable sort still gives a fixed order.
        auto partner = [](std::pair<int, int> p) { return p.first == 10 ? p.second : p.first; };
        return partner(a) < partner(b);
    });
    // Counts many-to-many links per entity. Only an entity with more than one gets suffixes, and
    // in this model that is Tag, with six.
    std::map<int, int> uses;
    for (auto& e : entities_)
        for (auto& l : e.links)
            if (l.kind == LinkKind::ManyToMany)
                ++uses[e.number];
    for (auto [lo, hi] : pairs) {
        // Relies on entity N sitting at index N - 1.
        EntityDef& a = entities_[static_cast<size_t>(lo - 1)];
        EntityDef& b = entities_[static_cast<size_t>(hi - 1)];
        LinkDef* aToB = nullptr;
        LinkDef* bToA = nullptr;
        // Finds both directions of the relation. aToB and bToA are dereferenced below, so each
        // many-to-many link in the model needs a matching many-to-many link back.
        for (auto& l : a.links)
            if (l.kind == LinkKind::ManyToMany && l.target == hi)
                aToB = &l;
        for (auto& l : b.links)
            if (l.kind == LinkKind::ManyToMany && l.target == lo)
                bToA = &l;
        // The column for an entity's keys is named after the link pointing at it from the other
        // side. recurrence counts per entity across the loop, so the first table leaves the column
        // unsuffixed and later ones add 1, 2 and so on.
        auto columnFor = [&](EntityDef& ent, const LinkDef& pointingAt) {
            std::string col = "Z_" + std::to_string(ent.number) + upper(pointingAt.name);
            if (uses[ent.number] > 1) {
                int n = recurrence[ent.number]++;
                if (n > 0)
                    col += std::to_string(n);
            }
            return col;
        };
        JoinTableDef jt;
        // Trace of the first pair (2,10): the table is "Z_2RELATEDTAGS", Client's column is
        // "Z_2RELATEDCLIENTS" and Tag's is "Z_10RELATEDTAGS". The next pair (3,10) gives
        // "Z_10RELATEDTAGS1". For (10,11) Tag comes first: the table is "Z_10RELATEDTASKS", with
        // "Z_10RELATEDTAGS4" and "Z_11RELATEDTASKS".
        jt.table = "Z_" + std::to_string(lo) + upper(aToB->name);
        std::string aCol = columnFor(a, *bToA);
        std::string bCol = columnFor(b, *aToB);
        // The first column always holds the lower-numbered entity's key, whichever side is Tag.
        jt.firstColumn = aCol;
        jt.secondColumn = bCol;
        // Both directions share one table, with the self and other columns swapped, so a query
        // from either side reads the same rows.
        aToB->joinTable = bToA->joinTable = jt.table;
        aToB->joinSelfColumn = aCol;
        aToB->joinOtherColumn = bCol;
        bToA->joinSelfColumn = bCol;
        bToA->joinOtherColumn = aCol;
        joinTables_.push_back(jt);
    }
}

std::vector<std::string> Schema::createStatements() const
{
    std::vector<std::string> out;
    for (const auto& e : entities_) {
        // Z_PK is the row key that to-one columns and join-table columns refer to. For Tag this
        // yields "CREATE TABLE ZTAG ( Z_PK INTEGER PRIMARY KEY, ZNAME VARCHAR, ZNORMALIZEDNAME
        // VARCHAR, ZENTITYDELETED INTEGER )".
        std::string sql = "CREATE TABLE " + e.table + " ( Z_PK INTEGER PRIMARY KEY";
        for (const auto& f : e.fields)
            sql += ", " + f.column + " " + sqlTypeName(f.type);
        for (const auto& l : e.links)
            if (l.kind == LinkKind::ToOne)
                sql += ", " + l.column + " INTEGER";
        sql += " )";
        // Entity tables come in number order, then join tables in pair order, then the indexes, so
        // the same list is produced on every run.
        out.push_back(std::move(sql));
    }
    for (const auto& jt : joinTables_)
        out.push_back("CREATE TABLE " + jt.table + " ( " + jt.firstColumn + " INTEGER, " + jt.secondColumn +
                      " INTEGER, PRIMARY KEY (" + jt.firstColumn + ", " + jt.secondColumn + ") )");
    // Lookups by link, by server key and by the columns the lists sort on.
    for (const auto& e : entities_) {
        // One index for each to-one column, for example "CREATE INDEX
        // ZPROJECT_ZRELATEDCLIENT_INDEX ON ZPROJECT (ZRELATEDCLIENT)", which serves lookups of a
        // to-many set from the inverse side.
        for (const auto& l : e.links)
            if (l.kind == LinkKind::ToOne)
                out.push_back("CREATE INDEX " + e.table + "_" + l.column + "_INDEX ON " + e.table + " (" + l.column + ")");
        // The hard-coded ZKEY matches the "Z" + upper-case rule applied to the field "key";
        // ZDATEUTC below follows the same rule.
        if (e.hasField("key"))
            out.push_back("CREATE INDEX " + e.table + "_ZKEY_INDEX ON " + e.table + " (ZKEY)");
        if (e.hasField("dateUTC"))
            out.push_back("CREATE INDEX " + e.table + "_ZDATEUTC_INDEX ON " + e.table + " (ZDATEUTC)");
    }
    // Only the second column gets its own index, because the composite primary key already leads
    // with the first column and serves lookups on it.
    for (const auto& jt : joinTables_)
        out.push_back("CREATE INDEX " + jt.table + "_" + jt.secondColumn + "_INDEX ON " + jt.table + " (" + jt.secondColumn + ")");
    return out;
}

} // namespace zorv
