/*
 * Builds and runs the SQLite queries behind report charts, summing hours, expenses or incomes per
 * group and period into a ValueTable. chartQuery and entityChartQuery assemble SQL from a period
 * key expression, a group expression with its joins, and an optional filter prefix. prepareQuery
 * binds the first and last period keys that periodKey derives. processStatementResults walks the
 * rows, optionally prices hours with the cost or income rates that hold on each day and regroups
 * day keys into longer periods, then adds each value under its group and key. runChartQuery picks
 * the queries for the criteria's type and merges their results into one table.
 */
#include "reports/chart_query.h"

#include "services/derived_lookups.h"
#include "services/mediator_factory.h"
#include "store/context.h"
#include "store/normalize.h"
#include "util/log.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <vector>

namespace zorv::reports {

namespace {

std::string format2(const char* fmt, int a, int b)
{
    // snprintf cuts its output to 31 characters, enough for the two-number keys built here.
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

std::int64_t dayNumber(Instant instant)
{
    return daysFromCivil(utcCivilDate(instant));
}

Instant instantOfDay(std::int64_t days)
{
    return utcDayInstant(civilFromDays(days));
}

// ISO 8601: Monday 1 ... Sunday 7; 1970-01-01 was a Thursday.
int isoWeekday(std::int64_t days)
{
    // The added 3 lines day 0, a Thursday, up with 4, and the added 7 keeps remainders positive
    // for days before 1970: day -1 gives 3, a Wednesday.
    return static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;
}

// Each key shifts the stored date column by fixed offsets in seconds before formatting it as a UTC
// date; the month, quarter and year keys have the same text as periodKey's, so the bound keys
// compare with them as strings.
const char* const DayKeySql = "strftime('%Y-%m-%d', a.zdateutc + 978307200 + 43200, 'unixepoch')";
const char* const MonthKeySql = "strftime('%Y-%m', a.zdateutc + 978307200 + 43200, 'unixepoch')";
const char* const YearKeySql = "strftime('%Y', a.zdateutc + 978307200 + 43200, 'unixepoch')";
// Quarter keys read "2024-03" for July to September (7 - 1 is 6, 6 / 3 + 1 is 3), the same shape
// that format2 gives in periodKey.
const char* const QuarterKeySql =
    "strftime('%Y', a.zdateutc + 978307200 + 43200, 'unixepoch')  || '-0' || "
    "((strftime('%m', a.zdateutc + 978307200 + 43200, 'unixepoch') - 1) / 3 + 1)";

// SQLite before 3.46 has no ISO week numbering, so weekly queries are keyed by day.
bool isDayKeyed(Period p) { return p == Period::Day || p == Period::Week; }

std::string periodExpression(Period p)
{
    // Weeks share the day key, since weekly rows are regrouped after they are read.
    switch (p) {
    case Period::Month: return MonthKeySql;
    case Period::Quarter: return QuarterKeySql;
    case Period::Year: return YearKeySql;
    default: return DayKeySql;
    }
}

// These joins give the group expressions below their aliases: p for zproject, c for zclient, t for
// ztag or ztask, and r for a tag link table.
const char* const CourseJoin = "INNER JOIN zproject p ON a.zrelatedproject = p.z_pk ";
const char* const CourseTagJoin = "LEFT JOIN z_8relatedtags r ON a.zrelatedproject = r.z_8relatedprojects "
                                  "LEFT JOIN ztag t ON r.z_10relatedtags3 = t.z_pk";
const char* const ClientJoin =
    "INNER JOIN zproject p ON a.zrelatedproject = p.z_pk LEFT JOIN zclient c ON p.zrelatedclient = c.z_pk ";
const char* const ClientTagJoin = "INNER JOIN zproject p ON a.zrelatedproject = p.z_pk LEFT JOIN z_2relatedtags r "
                                  "ON p.zrelatedclient = r.z_2relatedclients LEFT JOIN ztag t ON r.z_10relatedtags "
                                  "= t.z_pk";
const char* const TaskJoin =
    "INNER JOIN zproject p ON a.zrelatedproject = p.z_pk LEFT JOIN ztask t ON a.zrelatedtask = t.z_pk";
const char* const TaskTagJoin = "LEFT JOIN z_10relatedtasks r ON a.zrelatedtask = r.z_11relatedtasks "
                                "LEFT JOIN ztag t ON r.z_10relatedtags4 = t.z_pk";

struct GroupPieces {
    std::string name;
    std::string second;
    std::string joins;
};

// Returns the group expression, the extra GROUP BY terms and the joins. Tag groups join every tag
// of the row and group by the owning record, so group_concat lists its tags separated by commas;
// plain groups group by the name itself.
GroupPieces overallGroupPieces(int type, int group, bool tags)
{
    switch (group) {
    case GroupCourse:
        return tags ? GroupPieces{"group_concat(t.zname)", ", a.zrelatedproject", CourseTagJoin}
                    : GroupPieces{"p.zname", ", p.zname", CourseJoin};
    case GroupClient:
        return tags ? GroupPieces{"group_concat(t.zname)", ", p.zrelatedclient", ClientTagJoin}
                    : GroupPieces{"c.zname", ", c.zname", ClientJoin};
    case GroupTask:
        return tags ? GroupPieces{"group_concat(t.zname)", ", a.zrelatedtask", TaskTagJoin}
                    : GroupPieces{"p.zname || ' ' || t.zname", ", p.zname || ' ' || t.zname", TaskJoin};
    default:
        // Billability groups time and money rows by a.znonbillable; any other type puts every row
        // under "0", which reads as billable.
        if (type != TypeTime && type != TypeMoney)
            return {"'0'", ", '0'", ""};
        return {"a.znonbillable", ", a.znonbillable", ""};
    }
}

// Like overallGroupPieces, but for one entity's chart: any group other than course or client
// groups by the task name alone, and there is no billability case.
GroupPieces entityGroupPieces(int group, bool tags)
{
    switch (group) {
    case GroupCourse:
        return tags ? GroupPieces{"group_concat(t.zname)", ", a.zrelatedproject",
                                  std::string("INNER JOIN zproject p ON a.zrelatedproject = p.z_pk ") + CourseTagJoin}
                    : GroupPieces{"p.zname", ", p.zname", CourseJoin};
    case GroupClient:
        return tags ? GroupPieces{"group_concat(t.zname)", ", p.zrelatedclient", ClientTagJoin}
                    : GroupPieces{"c.zname", ", c.zname", ClientJoin};
    default:
        return tags ? GroupPieces{"group_concat(t.zname)", ", a.zrelatedtask", TaskTagJoin}
                    : GroupPieces{"t.zname", ", t.zname", TaskJoin};
    }
}

const char* tableFor(int type)
{
    // Any type other than time or money, income included, reads zfixedincome.
    switch (type) {
    case TypeTime: return "ztimeentry";
    case TypeMoney: return "zexpense";
    default: return "zfixedincome";
    }
}

// For a month chart of time by course this gives SELECT <month key>, p.zname, sum(a.zhours) FROM
// ztimeentry a <joins> WHERE ... GROUP BY <month key>, p.zname. Day-keyed periods also select and
// group by a.zrelatedproject, which becomes the column 3 that income pricing reads.
std::string assemble(const Step& step, int type, const GroupPieces& g, const std::string& prefix)
{
    const Period period = periodOf(step);
    const std::string key = periodExpression(period);
    const std::string extra = isDayKeyed(period) ? ", a.zrelatedproject" : "";
    const std::string value = type == TypeTime ? "a.zhours" : "a.zamount";
    return "SELECT " + key + ", " + g.name + ", sum(" + value + ")" + extra + " FROM " + tableFor(type) + " a " +
           g.joins + " WHERE " + prefix + " a.zentitydeleted = 0 and " + key + " >= ? and " + key + " <= ? GROUP BY " +
           key + g.second + extra;
}

std::string billability(std::string prefix, bool includeNonBillable)
{
    // Each condition ends with AND, so the deleted-row test that assemble appends can follow it.
    if (!includeNonBillable)
        prefix += "a.znonbillable = 0 AND ";
    return prefix;
}

} // namespace

// Only a count of exactly 1 or 3 counts: a step of 2 weeks or 6 months falls through to Day, and
// weeks are tested before months.
Period periodOf(const Step& step)
{
    if (step.weeks == 1)
        return Period::Week;
    if (step.months == 1)
        return Period::Month;
    if (step.months == 3)
        return Period::Quarter;
    if (step.years == 1)
        return Period::Year;
    return Period::Day;
}

std::optional<Step> stepNamed(const std::string& name)
{
    // Names are matched exactly; any other text, a capitalised one included, gives no step.
    if (name == "day")
        return Step::day();
    if (name == "week")
        return Step::week();
    if (name == "month")
        return Step::month();
    if (name == "quarter")
        return Step::quarter();
    if (name == "year")
        return Step::year();
    return std::nullopt;
}

std::string periodKey(Instant instant, const Step& step)
{
    return periodKey(instant, periodOf(step));
}

std::string periodKey(Instant instant, Period period)
{
    const CivilDate d = utcCivilDate(instant);
    switch (period) {
    case Period::Week: {
        const std::int64_t days = dayNumber(instant);
        // An ISO week belongs to the year of its Thursday: 2021-01-01, a Friday, has Thursday
        // 2020-12-31, and 365 days after 1 January 2020 give the key "2020-53".
        const std::int64_t thursday = days - (isoWeekday(days) - 1) + 3;
        const int isoYear = civilFromDays(thursday).year;
        const int week = static_cast<int>((thursday - daysFromCivil({isoYear, 1, 1})) / 7 + 1);
        return format2("%04d-%02d", isoYear, week);
    }
    case Period::Month: return format2("%04d-%02d", d.year, d.month);
    case Period::Quarter: return format2("%04d-%02d", d.year, (d.month - 1) / 3 + 1);
    case Period::Year: return std::to_string(d.year);
    case Period::Day: break;
    }
    // Day keys come from utcDayString of the day's start.
    return utcDayString(utcDayInstant(d));
}

Instant periodFirstDay(Instant instant, Period period)
{
    const CivilDate d = utcCivilDate(instant);
    switch (period) {
    case Period::Week: {
        const std::int64_t days = dayNumber(instant);
        // Goes back to the Monday of the ISO week.
        return instantOfDay(days - (isoWeekday(days) - 1));
    }
    case Period::Month: return utcDayInstant({d.year, d.month, 1});
    case Period::Quarter: return utcDayInstant({d.year, (d.month - 1) / 3 * 3 + 1, 1});
    case Period::Year: return utcDayInstant({d.year, 1, 1});
    case Period::Day: break;
    }
    return utcDayInstant(d);
}

Instant periodLastDay(Instant instant, Period period)
{
    const CivilDate d = utcCivilDate(instant);
    std::int64_t nextStart = 0;
    switch (period) {
    // A week's last day is its Monday plus 6, a Sunday.
    case Period::Week: return instantOfDay(dayNumber(periodFirstDay(instant, period)) + 6);
    case Period::Month:
        // Any day in February 2024 gives the day before 1 March, 29 February.
        nextStart = d.month == 12 ? daysFromCivil({d.year + 1, 1, 1}) : daysFromCivil({d.year, d.month + 1, 1});
        return instantOfDay(nextStart - 1);
    case Period::Quarter: {
        const int first = (d.month - 1) / 3 * 3 + 1;
        // A quarter that starts in October ends the day before 1 January of the next year.
        nextStart = first == 10 ? daysFromCivil({d.year + 1, 1, 1}) : daysFromCivil({d.year, first + 3, 1});
        return instantOfDay(nextStart - 1);
    }
    case Period::Year: return instantOfDay(daysFromCivil({d.year + 1, 1, 1}) - 1);
    case Period::Day: break;
    }
    return utcDayInstant(d);
}

std::string chartQuery(const Step& step, int type, int group, bool tags, bool includeNonBillable)
{
    return assemble(step, type, overallGroupPieces(type, group, tags), billability("", includeNonBillable));
}

std::string entityChartQuery(const Step& step, int type, int group, bool tags, int filter, std::int64_t filterPk,
                             bool includeNonBillable)
{
    GroupPieces g = entityGroupPieces(group, tags);
    const bool taskGroup = group != GroupCourse && group != GroupClient;
    const std::string pk = std::to_string(filterPk);
    std::string prefix;
    // A filter applies only where the group's joins provide the filtered column: course and task
    // filters need a task group, a client filter a course group, and a tag filter an untagged
    // course group; any other mix adds no filter.
    if (filter == FilterCourse && taskGroup) {
        prefix = "a.zrelatedproject = " + pk + " AND ";
    } else if (filter == FilterClient && group == GroupCourse) {
        prefix = "p.zrelatedclient = " + pk + " AND ";
    } else if (filter == FilterTask && taskGroup) {
        prefix = "a.zrelatedtask = " + pk + " AND ";
    } else if (filter == FilterTag && group == GroupCourse && !tags) {
        const bool time = type == TypeTime;
        prefix = std::string(time ? "r.z_10relatedtags5" : "r.z_10relatedtags1") + " = " + pk + " AND ";
        // For the tag filter, the joins are swapped for tag links of time entries or of expenses,
        // depending on the type, and rows group by course name.
        g = {"p.zname", ", p.zname",
             time ? "INNER JOIN zproject p ON a.zrelatedproject = p.z_pk INNER JOIN z_10relatedtimeentries r ON "
                    "r.z_14relatedtimeentries = a.z_pk "
                  : "INNER JOIN zproject p ON a.zrelatedproject = p.z_pk INNER JOIN z_3relatedtags r ON "
                    "r.z_3relatedexpenses = a.z_pk "};
    }
    return assemble(step, type, g, billability(prefix, includeNonBillable));
}

std::optional<std::int64_t> primaryKeyOfURI(const std::string& uri)
{
    // Reads the decimal digits after the last "/p": ".../Project/p42" gives 42, while no digits,
    // any other character, or a value near INT64_MAX gives nothing.
    const auto slash = uri.rfind("/p");
    if (slash == std::string::npos || slash + 2 >= uri.size())
        return std::nullopt;
    std::int64_t pk = 0;
    for (size_t i = slash + 2; i < uri.size(); ++i) {
        if (uri[i] < '0' || uri[i] > '9' || pk > (INT64_MAX - 9) / 10)
            return std::nullopt;
        pk = pk * 10 + (uri[i] - '0');
    }
    return pk;
}

ChartDatabase::~ChartDatabase() { close(); }

bool ChartDatabase::open(const std::string& path, bool sharedCache)
{
    close();
    // The database opens read-only, and sharedCache chooses between SQLite's shared and private
    // cache.
    const int flags = SQLITE_OPEN_READONLY | (sharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        logLine(std::string("Error opening database: ") + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
        // SQLite can hand back a handle even when opening fails, so it is closed here as well.
        close();
        return false;
    }
    return true;
}

void ChartDatabase::close()
{
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

sqlite3_stmt* prepareQuery(const std::string& sql, Instant from, Instant to, const Step& step, sqlite3* db)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        // Finalizing a null statement does nothing, so this covers a failed prepare either way.
        sqlite3_finalize(statement);
        return nullptr;
    }
    const std::string fromKey = periodKey(from, step);
    const std::string toKey = periodKey(to, step);
    // SQLITE_TRANSIENT makes SQLite copy the keys, which end with this function; parameter 1 is
    // the lower bound and 2 the upper bound in the assembled WHERE.
    sqlite3_bind_text(statement, 1, fromKey.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, toKey.c_str(), -1, SQLITE_TRANSIENT);
    return statement;
}

const std::string& noneGroupName()
{
    // Rows whose group column is NULL, such as a LEFT JOIN that found nothing or a record with no
    // tags, land under this name.
    static const std::string name = "(none)";
    return name;
}

void processStatementResults(sqlite3_stmt* statement, ValueTable& result, bool multiItemGroup,
                             bool convertHoursToAmount, bool convertHoursToIncome, std::optional<Period> regroup)
{
    // The context, store id and incomes are set up only when income pricing is asked for and
    // MediatorFactory is configured; without them every row's income is 0.
    std::unique_ptr<ObjectContext> context;
    std::string storeId;
    // Per course, the day keys that were already paid a per-day income, so such an income counts
    // once a day however many rows share that day.
    std::map<std::string, std::set<std::string>> paidDays;
    // Each course is looked up once per call, with its incomes, rather than once per row.
    struct CourseIncomes {
        std::string paidKey;
        const std::vector<derived::IncomeRate>* rates = nullptr;
    };
    std::unordered_map<std::int64_t, CourseIncomes> courses;
    std::shared_ptr<const derived::ProjectIncomes> incomes;
    if (convertHoursToIncome && MediatorFactory::instance().isConfigured()) {
        context = MediatorFactory::instance().newManagedObjectContext();
        storeId = context->store()->identifier();
        incomes = derived::activeProjectDerivateIncomeEntries();
    }
    std::shared_ptr<const std::vector<derived::CostRate>> costs;
    if (convertHoursToAmount)
        costs = derived::activePersonCostsEntries();
    // Rows come by day: the last key's day and hourly cost serve the rows that follow it.
    std::string lastKey, lastRegrouped;
    std::optional<Instant> lastDay;
    double lastCost = 0;
    bool lastKeyRead = false;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* keyText = sqlite3_column_text(statement, 0);
        std::string key = keyText ? reinterpret_cast<const char*>(keyText) : "";
        const unsigned char* nameText = sqlite3_column_text(statement, 1);
        std::string name = nameText ? reinterpret_cast<const char*>(nameText) : noneGroupName();
        double value = sqlite3_column_double(statement, 2);

        std::optional<Instant> day;
        if (convertHoursToAmount || convertHoursToIncome || regroup) {
            if (!lastKeyRead || key != lastKey) {
                lastKey = key;
                lastKeyRead = true;
                // A key that is not a day string leaves lastDay empty, so no cost, no income and
                // no regrouping apply to its rows.
                lastDay = parseUtcDayString(key);
                lastRegrouped = regroup && lastDay ? periodKey(*lastDay, *regroup) : key;
                lastCost = 0;
                // The first rate whose dates cover the day wins; with no covering rate, or a rate
                // without an amount, the hours are priced at 0.
                if (costs && lastDay)
                    for (const auto& rate : *costs)
                        if (derived::coversDay(rate.startDateUTC, rate.endDateUTC, *lastDay)) {
                            lastCost = rate.amountPerHour ? rate.amountPerHour->toDouble() : 0.0;
                            break;
                        }
            }
            day = lastDay;
        }
        // 3 hours on a day whose rate is 40 give 120.
        if (convertHoursToAmount)
            value *= lastCost;
        if (convertHoursToIncome) {
            double priced = 0;
            const CourseIncomes* course = nullptr;
            // Column 3 is the a.zrelatedproject that day-keyed queries add; when it is NULL or
            // absent, the row stays unpriced.
            if (context && sqlite3_column_count(statement) > 3 && sqlite3_column_type(statement, 3) != SQLITE_NULL) {
                const std::int64_t pk = sqlite3_column_int64(statement, 3);
                // try_emplace caches misses too, so a course that is missing or has no incomes is
                // looked up only once.
                auto [it, added] = courses.try_emplace(pk);
                if (added) {
                    const std::string uri = "x-coredata://" + storeId + "/Project/p" + std::to_string(pk);
                    if (RecordPtr project = context->existingObjectWithURI(uri)) {
                        it->second.paidKey = project->string("normalizedName").value_or("");
                        const std::string folded =
                            project->string("normalizedName").value_or(normalize(project->string("name").value_or("")));
                        if (auto found = incomes->find(folded); found != incomes->end())
                            it->second.rates = &found->second;
                    }
                }
                course = &it->second;
            }
            if (course && course->rates && day) {
                for (const auto& income : *course->rates) {
                    if (!derived::coversDay(income.startDateUTC, income.endDateUTC, *day))
                        continue;
                    const double perUnit = income.amountPerUnit ? income.amountPerUnit->toDouble() : 0.0;
                    // Type 0 prices per hour (2.5 hours at 30 give 75); type 1 pays perUnit once
                    // per course and day key. Any other type, or a day with no covering income,
                    // gives 0.
                    if (income.variableIncomeType == 0) {
                        priced = value * perUnit;
                    } else if (income.variableIncomeType == 1) {
                        if (paidDays[course->paidKey].insert(key).second)
                            priced = perUnit;
                    }
                    break;
                }
            }
            // With income pricing on, every row's value is replaced, so raw hours never add into
            // an income total.
            value = priced;
        }
        // Regrouping comes after pricing, so per-day rates and payments use the day key;
        // 2024-01-03 then adds into the week key "2024-01".
        if (regroup)
            key = lastRegrouped;
        if (multiItemGroup && name.find(',') != std::string::npos) {
            // The name holds a comma, so more than one piece: "A,A" becomes "A" divided by one.
            std::set<std::string> pieces;
            size_t start = 0;
            while (true) {
                const size_t comma = name.find(',', start);
                pieces.insert(name.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            {
                std::string joined;
                for (const auto& p : pieces)
                    joined += (joined.empty() ? "" : ",") + p;
                name = joined;
                // The pieces are sorted and deduplicated: "B,A" worth 6 is stored as "A,B" with 3.
                value /= static_cast<double>(pieces.size());
            }
        }
        // operator[] creates missing groups and keys at 0, so rows with the same group and key add
        // up; the sum is taken in double and stored as float.
        float& slot = result[name][key];
        slot = static_cast<float>(static_cast<double>(slot) + value);
    }
}

namespace {

std::string queryFor(const ChartCriteria& c, const Step& step, int type, bool includeNonBillable)
{
    // A filter set on the criteria makes the query an entity chart's.
    if (c.filter)
        return entityChartQuery(step, type, c.group, c.tags, *c.filter, c.filterPk, includeNonBillable);
    return chartQuery(step, type, c.group, c.tags, includeNonBillable);
}

// Runs one statement into the table; false (after logging) when SQLite refuses it.
bool runInto(ValueTable& table, sqlite3* db, const std::string& sql, Instant from, Instant to, const Step& step,
             bool multi, bool cost, bool income, std::optional<Period> regroup)
{
    sqlite3_stmt* statement = prepareQuery(sql, from, to, step, db);
    if (!statement) {
        logLine(std::string("Error talking with database: ") + sqlite3_errmsg(db) + "; query sent: " + sql);
        return false;
    }
    processStatementResults(statement, table, multi, cost, income, regroup);
    sqlite3_finalize(statement);
    return true;
}

} // namespace

std::optional<ValueTable> runChartQuery(const ChartCriteria& c, Instant from, Instant to, const Step& step, sqlite3* db)
{
    // Types outside the known range give an empty table, not a failure.
    if (c.type < TypeTime || c.type > TypeIncome)
        return ValueTable{};
    if (!db) {
        logLine("Error: database is not defined");
        return std::nullopt;
    }
    ValueTable table;
    const Period period = periodOf(step);
    // Only non-day steps regroup day-keyed rows into the keys of their period.
    const std::optional<Period> regroup = period == Period::Day ? std::nullopt : std::optional<Period>(period);
    // Day-keyed queries read whole periods: from and to widen to the first and last day of their
    // periods, so a month chart starting 15 March asks for days from 1 March.
    const Instant firstDay = periodFirstDay(from, period);
    const Instant lastDay = periodLastDay(to, period);

    // Day-keyed rows at the chart's step: weekly charts read days and regroup them.
    auto atChartStep = [&](int type, bool includeNonBillable, bool multi) {
        // Weekly charts query days over the widened range and regroup them into week keys; other
        // steps query at their own key.
        if (period == Period::Week)
            return runInto(table, db, queryFor(c, Step::day(), type, includeNonBillable), firstDay, lastDay,
                           Step::day(), multi, false, false, regroup);
        return runInto(table, db, queryFor(c, step, type, includeNonBillable), from, to, step, multi, false, false,
                       std::nullopt);
    };

    bool ok = true;
    switch (c.type) {
    case TypeTime:
    case TypeMoney:
        // Splitting of multi-item names follows the tags flag, since only tag groups concatenate
        // names.
        ok = atChartStep(c.type, true, c.tags);
        break;
    case TypeTimeAndMoney:
        // Hours are priced by per-day person costs and added, under the same groups and keys, to
        // the expenses read at the chart step.
        ok = runInto(table, db, queryFor(c, Step::day(), TypeTime, true), firstDay, lastDay, Step::day(), c.tags, true,
                     false, regroup) &&
             atChartStep(TypeMoney, true, c.tags);
        break;
    case TypeIncome:
        // Income first sums billable hours priced by course incomes, then adds fixed incomes at
        // the chart step.
        ok = runInto(table, db, queryFor(c, Step::day(), TypeTime, false), firstDay, lastDay, Step::day(), c.tags,
                     false, true, regroup);
        // Fixed incomes carry no tags: joining them to the expense tag links would match unrelated rows.
        if (ok && !(c.filter && *c.filter == FilterTag))
            ok = atChartStep(TypeIncome, true, c.tags);
        break;
    }
    // Any failed statement discards the rows already summed.
    if (!ok)
        return std::nullopt;
    return table;
}

} // namespace zorv::reports
