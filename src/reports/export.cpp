/*
 * Drives report exports. ExportHelper turns a chosen entity and the options into fetched entries
 * and summary statistics, then writes the finished bytes to a path. setEntity and clearEntity set
 * the scope, and defaultExportOptions reads the saved switches, columns and texts from
 * SettingsStore. processOptionResults stores the chosen options in options_ and saves them back;
 * basePredicate, entries, calculateStats and fileName all read options_. LinkedRecords keeps
 * linked records alive and caches tag names read in batches from the store. exportData classifies
 * the target path, then either writes through to a device or pipe or replaces a regular file via a
 * sibling temporary file and a rename.
 */
#include "reports/export.h"

#include "format/model_formatters.h"
#include "reports/date_text.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/schema.h"
#include "util/log.h"

#include <unicode/coll.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

namespace zorv::reports {

namespace keys = zorv::settings_keys;

namespace {

// Pairs a settings key with the ExportOptions flag it holds, so loading and saving walk the same
// table.
struct Switch {
    std::string_view key;
    bool ExportOptions::*field;
};

const Switch Switches[] = {
    {keys::ExportIncludeDetails, &ExportOptions::includeDetails},
    {keys::ExportIncludeNonBillable, &ExportOptions::includeNonBillable},
    {keys::ExportIncludeFinancials, &ExportOptions::includeFinancials},
    {keys::ExportIncludeAttachments, &ExportOptions::includeAttachments},
    {keys::ExportIncludeTime, &ExportOptions::includeTime},
    {keys::ExportIncludeExpenses, &ExportOptions::includeExpenses},
    {keys::ExportIncludeMileage, &ExportOptions::includeMileage},
    {keys::ExportIncludeLogEntries, &ExportOptions::includeLogEntries},
};

} // namespace

RecordPtr LinkedRecords::link(const RecordPtr& record, const char* name)
{
    // Gives null for a null record, or when the record's entity has no link of that name.
    if (!record || !record->entity().link(name))
        return nullptr;
    RecordPtr target = record->link(name);
    // A found target is kept in held_ under its object ID (the first one stays), so it lives as
    // long as this object.
    if (target)
        held_.try_emplace(target->objectID(), target);
    return target;
}

std::string LinkedRecords::text(const RecordPtr& record, const char* name, const char* field)
{
    RecordPtr target = link(record, name);
    // Empty when there is no target or the field has no text.
    return target ? target->string(field).value_or("") : std::string();
}

void LinkedRecords::readTagNames(const std::vector<RecordPtr>& entries)
{
    constexpr size_t Batch = 200;
    const EntityDef* tag = Schema::instance().entity("Tag");
    // Keys of the entries to read, by context and entity.
    std::map<std::pair<ObjectContext*, int>, std::vector<std::int64_t>> keys;
    for (const RecordPtr& e : entries) {
        ObjectContext* context = e->context();
        const LinkDef* link = e->entity().link("relatedTags");
        // An entry is left to derived::tagNames in any of these cases: there is no Tag entity or
        // no context, the entry has no saved key (pk <= 0), it has no many-to-many relatedTags
        // link, or its context has unsaved changes that the store would not show. An entry already
        // read is not queried again.
        if (!tag || !context || e->objectID().pk <= 0 || !link || link->kind != LinkKind::ManyToMany ||
            context->hasChanges() || tags_.count(e->objectID()))
            continue;
        // An empty list is made first, so an entry with no tags counts as read and gets an empty
        // text instead of the fallback.
        tags_[e->objectID()];
        keys[{context, e->objectID().entity}].push_back(e->objectID().pk);
    }
    for (auto& [where, pks] : keys) {
        const EntityDef& entity = Schema::instance().entity(where.second);
        const LinkDef* link = entity.link("relatedTags");
        std::string marks;
        // Builds "?,?,...,?" with Batch placeholders.
        for (size_t i = 0; i < Batch; ++i)
            marks += i ? ",?" : "?";
        // In the order of the tags' keys, as an entry's own tag list gives them. One text for every
        // batch (the last one padded with nulls) keeps a single prepared statement.
        auto& st = where.first->connection().prepare(
            "SELECT j." + link->joinSelfColumn + ", g." + tag->field("name")->column + " FROM " + link->joinTable +
            " j JOIN " + tag->table + " g ON g.Z_PK = j." + link->joinOtherColumn + " WHERE j." +
            link->joinSelfColumn + " IN (" + marks + ") AND COALESCE(g." + tag->field("entityDeleted")->column +
            ", 0) = 0 ORDER BY j." + link->joinSelfColumn + ", g.Z_PK");
        // Example: 450 keys run three batches of 200, 200 and 50. In the last batch, the other 150
        // places are bound to null, which IN never matches.
        for (size_t start = 0; start < pks.size(); start += Batch) {
            for (size_t i = 0; i < Batch; ++i) {
                if (start + i < pks.size())
                    st.bind(static_cast<int>(i + 1), pks[start + i]);
                else
                    st.bindNull(static_cast<int>(i + 1));
            }
            // Each row adds one tag name to the entry whose key is in column 0; a null name is
            // kept as an empty string.
            while (st.step())
                tags_[ObjectID{where.second, st.int64(0), 0}].push_back(st.isNull(1) ? std::string() : st.text(1));
            // reset lets the same statement take the next batch's bindings.
            st.reset();
        }
    }
}

std::string LinkedRecords::tagNames(const RecordPtr& entry) const
{
    std::string joined;
    auto join = [&](const std::vector<std::string>& names) {
        for (const auto& name : names)
            joined += (joined.empty() ? "" : ", ") + name;
    };
    // The cache is used only while the entry's context has no changes. Because of the && order,
    // context is dereferenced only for a cached entry, and readTagNames caches only entries with a
    // context.
    if (auto read = tags_.find(entry->objectID()); read != tags_.end() && !entry->context()->hasChanges())
        join(read->second);
    else
        join(derived::tagNames(entry));
    return joined;
}

// Returns the English text unchanged; every label and header passes through here.
std::string localized(const std::string& english) { return english; }

std::vector<std::string> ExportOptions::selectedColumnLabels() const
{
    std::vector<std::string> out;
    // Labels are paired with columns by index, and pairing stops at the shorter list.
    for (size_t i = 0; i < columns.size() && i < columnLabels.size(); ++i)
        if (columnIsSelected(columns[i]))
            out.push_back(columnLabels[i]);
    return out;
}

std::vector<std::string> ExportStats::sortedStatKeys() const
{
    std::vector<std::string> out(statKeys.begin(), statKeys.end());
    UErrorCode status = U_ZERO_ERROR;
    // Keys are ordered by the display locale's collation. If no collator can be made, they keep
    // statKeys' order.
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale(ModelFormatters::localeName().c_str()), status));
    if (U_FAILURE(status) || !collator)
        return out;
    // stable_sort keeps keys that collate as equal in their earlier order; the comparison status
    // is not checked.
    std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
        UErrorCode st = U_ZERO_ERROR;
        return collator->compareUTF8(a, b, st) == UCOL_LESS;
    });
    return out;
}

void ExportHelper::setEntity(const RecordPtr& entity, const std::string& title)
{
    // entity must not be null.
    entity_ = entity->objectID();
    entityName_ = entity->entityName();
    reportTitle_ = title;
    const char* text = nullptr;
    // Task, Project, Client and Tag get a predicate that limits entries to that entity, with its
    // ID as the argument. Other entities leave predicate_ empty, so only deletion and dates
    // filter.
    if (entityName_ == "Task")
        text = "entityDeleted = 0 and relatedTask==%@";
    else if (entityName_ == "Project")
        text = "entityDeleted = 0 and relatedProject=%@";
    else if (entityName_ == "Client")
        text = "entityDeleted = 0 and relatedProject.relatedClient==%@";
    else if (entityName_ == "Tag")
        text = "entityDeleted = 0 and ANY relatedTags = %@";
    // The previous scope's predicate is dropped before the new one is set.
    predicate_.reset();
    if (text)
        predicate_ = Predicate::parse(text, {PredicateArg(entity_)});
}

void ExportHelper::clearEntity()
{
    entity_ = {};
    entityName_.clear();
    reportTitle_.reset();
    predicate_.reset();
}

ExportOptions ExportHelper::defaultExportOptions(std::optional<Instant> periodStart,
                                                 std::optional<Instant> periodEnd) const
{
    const SettingsStore& settings = SettingsStore::shared();
    ExportOptions o;
    for (const Switch& s : Switches) {
        // Every switch defaults to true when unset or not a boolean, except attachments, which
        // default to false.
        const bool fallback = s.key != keys::ExportIncludeAttachments;
        const auto value = settings.value(s.key);
        o.*s.field = value ? value->toBool().value_or(fallback) : fallback;
    }
    // The period dates are used only when no entity is set.
    if (entityName_.empty()) {
        o.startDate = periodStart;
        o.endDate = periodEnd;
    }
    o.headerText = settings.string(keys::ExportHeaderText);
    o.footerText = settings.string(keys::ExportFooterText);
    if (auto stored = settings.array(keys::ExportColumns))
        for (const auto& v : *stored)
            if (auto n = v.toInteger(); n && *n >= 0 && *n < ColumnCount)
                o.selectedColumns.insert(static_cast<int>(*n));
    if (o.selectedColumns.empty())
        o.selectedColumns = {ColDate, ColCourse, ColTask, ColDescription, ColValue};

    // A Project or Task report offers no Course columns, and a Task report offers no Task columns.
    const bool courseOrTask = entityName_ == "Project" || entityName_ == "Task";
    auto offer = [&](int column, const char* label) {
        o.columns.push_back(column);
        o.columnLabels.push_back(localized(label));
    };
    offer(ColDate, "Date");
    if (!courseOrTask) {
        offer(ColCourse, "Course");
        offer(ColCourseCode, "Code");
    }
    if (entityName_ != "Task") {
        offer(ColTask, "Task");
        offer(ColTaskCode, "Task Code");
    }
    offer(ColDescription, "Description");
    offer(ColTags, "Tags");
    offer(ColStartTime, "Start Time");
    offer(ColEndTime, "End Time");
    // Hours Cost is offered only when cost data is configured.
    if (derived::isCostDataConfigured())
        offer(ColHoursCost, "Hours Cost");
    offer(ColValue, "Value");
    return o;
}

void ExportHelper::processOptionResults(const ExportOptions& options)
{
    options_ = options;
    // A title from setEntity is kept. Otherwise the title is the date interval, or "Report" when
    // neither date is set.
    if (!reportTitle_)
        reportTitle_ = textDateInterval(options.startDate, options.endDate).value_or(localized("Report"));
    SettingsStore& settings = SettingsStore::shared();
    // The switches, selected columns and texts are saved so the next defaultExportOptions starts
    // from them. An unset header or footer text removes its key, and flush writes the store.
    for (const Switch& s : Switches)
        settings.set(s.key, SettingsValue(options.*s.field));
    SettingsValue::Array columns;
    for (int c : options.selectedColumns)
        columns.emplace_back(c);
    settings.set(keys::ExportColumns, SettingsValue(std::move(columns)));
    auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value)
            settings.set(key, SettingsValue(*value));
        else
            settings.remove(key);
    };
    text(keys::ExportHeaderText, options.headerText);
    text(keys::ExportFooterText, options.footerText);
    settings.flush();
}

Predicate ExportHelper::basePredicate() const
{
    // Deleted records are always excluded, and the entity scope is added when set.
    Predicate p = Predicate::parse("entityDeleted = 0");
    if (predicate_)
        p = Predicate::conjunction(p, *predicate_);
    const auto& o = options_;
    // Equal start and end dates select that exact dateUTC. Otherwise each given bound is
    // inclusive, and either may be missing.
    if (o.startDate && o.endDate && *o.startDate == *o.endDate) {
        p = Predicate::conjunction(p, Predicate::parse("dateUTC == %@", {Date{*o.startDate}}));
    } else {
        if (o.startDate)
            p = Predicate::conjunction(p, Predicate::parse("dateUTC >= %@", {Date{*o.startDate}}));
        if (o.endDate)
            p = Predicate::conjunction(p, Predicate::parse("dateUTC <= %@", {Date{*o.endDate}}));
    }
    return p;
}

std::vector<RecordPtr> ExportHelper::entries(ObjectContext& context) const
{
    const auto& o = options_;
    const Predicate base = basePredicate();
    const Predicate billable = Predicate::parse("nonBillable = %d", {0});
    std::vector<RecordPtr> out;
    // A failed fetch is logged and that kind is left out; the other kinds are still returned.
    auto gather = [&](const char* entity, Predicate p) {
        try {
            // Loaded with the query itself rather than identities first and rows by batch.
            FetchRequest request(entity, std::move(p));
            request.returnsObjectsAsFaults = false;
            auto records = context.fetchAll(request);
            out.insert(out.end(), records.begin(), records.end());
        } catch (const std::exception& e) {
            logLine(std::string("Export fetch of ") + entity + " failed: " + e.what());
        }
    };
    auto withBillability = [&](Predicate p) {
        // Non-billable time and expenses are dropped unless includeNonBillable is set; log events
        // and fixed income are never filtered this way.
        return o.includeNonBillable ? p : Predicate::conjunction(p, billable);
    };
    if (o.includeTime)
        gather("TimeEntry", withBillability(base));
    if (o.includeExpenses)
        gather("Expense", withBillability(Predicate::conjunction(
                              base, Predicate::parse("expenseType == %d OR expenseType == NULL", {0}))));
    if (o.includeMileage)
        gather("Expense", withBillability(Predicate::conjunction(base, Predicate::parse("expenseType == %d", {1}))));
    if (o.includeLogEntries)
        gather("LogEvent", base);
    // Fixed income is never included in a Tag report.
    if (o.includeFinancials && entityName_ != "Tag")
        gather("FixedIncome", base);
    // Entries with the same dateUTC keep fetch order: time, expenses, mileage, log events, fixed
    // income.
    std::stable_sort(out.begin(), out.end(), [](const RecordPtr& a, const RecordPtr& b) {
        return a->doubleValue("dateUTC") < b->doubleValue("dateUTC");
    });
    return out;
}

ExportStats ExportHelper::calculateStats(const std::vector<RecordPtr>& entries) const
{
    ExportStats stats;
    // Project and Task reports group by task name, and all others by course name. Entries without
    // that link group under the empty key.
    const bool byTask = entityName_ == "Project" || entityName_ == "Task";
    stats.statLabel = localized(byTask ? "Task" : "Course");
    const char* keyPath = byTask ? "relatedTask" : "relatedProject";
    const bool costs = options_.includeFinancials && derived::isCostDataConfigured();
    // For each key, the dateUTC values already paid by a per-day rate.
    std::map<std::string, std::set<double>> paidDays;
    LinkedRecords links;
    for (const RecordPtr& e : entries) {
        const std::string key = links.text(e, keyPath);
        stats.statKeys.insert(key);
        const std::string& kind = e->entityName();
        if (kind == "FixedIncome") {
            if (auto amount = e->decimal("amount")) {
                stats.totalIncome += *amount;
                stats.incomeStats[key] += *amount;
            }
        } else if (kind == "TimeEntry") {
            auto hours = e->real("hours");
            // A time entry without hours adds nothing, though its key is still listed.
            if (!hours)
                continue;
            const float h = static_cast<float>(*hours);
            stats.timeStats[key] += h;
            stats.totalHours += h;
            if (!options_.includeFinancials)
                continue;
            const Instant day = e->doubleValue("dateUTC");
            const Decimal exactHours = Decimal::fromDouble(*hours);
            // The cost is the day's hourly rate times the hours, counted only when financials are
            // included and cost data is configured.
            if (costs) {
                const Decimal cost = derived::amountPerHourValueForDateUTC(day) * exactHours;
                stats.totalTimeCost += cost;
                stats.timeCostStats[key] += cost;
            }
            RecordPtr project = links.link(e, "relatedProject");
            // Variable income applies only to billable entries whose project has it configured.
            if (!project || e->boolValue("nonBillable") || !derived::isVariableIncomeDataConfiguredForProject(project))
                continue;
            auto income = derived::variableIncomeForDateUTC(project, day);
            if (!income || !income->amountPerUnit)
                continue;
            // Type 0 pays per hour: 50 × 3 h = 150. Type 1 pays amountPerUnit once per key and
            // dateUTC value, so two entries of one course on the same day earn it once.
            if (income->variableIncomeType == 0) {
                const Decimal value = *income->amountPerUnit * exactHours;
                stats.totalIncome += value;
                stats.incomeStats[key] += value;
            } else if (income->variableIncomeType == 1 && paidDays[key].insert(day).second) {
                stats.totalIncome += *income->amountPerUnit;
                stats.incomeStats[key] += *income->amountPerUnit;
            }
        } else if (kind == "Expense") {
            // Expense amounts, mileage included, add to totalAmount.
            if (auto amount = e->decimal("amount")) {
                stats.totalAmount += *amount;
                stats.expenseStats[key] += *amount;
            }
        }
    }
    return stats;
}

std::optional<std::string> ExportHelper::textDateInterval(std::optional<Instant> start, std::optional<Instant> end)
{
    auto month = [](Instant d) { return formatDate(d, "MMMM yyyy"); };
    if (start && end) {
        const CivilDate a = utcCivilDate(*start), b = utcCivilDate(*end);
        // When both dates fall in the same UTC month, that month is named once. Otherwise the text
        // is "start - end", and a missing end is shown as "...".
        if (a.year == b.year && a.month == b.month)
            return month(*start);
        return month(*start) + " - " + month(*end);
    }
    if (start)
        return month(*start) + " - ...";
    if (end)
        return "... - " + month(*end);
    return std::nullopt;
}

std::optional<std::string> ExportHelper::fileName() const
{
    const char* extension = nullptr;
    // Only CSV, Excel and PDF get a file name; any other format gives none.
    switch (options_.format) {
    case FormatCSV: extension = ".csv"; break;
    case FormatExcel: extension = ".xls"; break;
    case FormatPDF: extension = ".pdf"; break;
    default: return std::nullopt;
    }
    std::string title = reportTitle_.value_or(localized("Report"));
    // A path separator or a NUL would let the title pick another folder or cut the name.
    for (char& c : title)
        if (c == '/' || c == '\0')
            c = '-';
    return title + extension;
}

std::optional<std::filesystem::path> ExportHelper::exportFilenamePath(const std::string& fileName, bool temporary,
                                                                      const std::filesystem::path& documents)
{
    // Refuses names that are empty, that name the folder itself or its parent, or that hold a
    // separator. The two-character string lets find_first_of see the NUL too.
    if (fileName.empty() || fileName == "." || fileName == ".." ||
        fileName.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return std::nullopt;
    std::error_code ec;
    const std::filesystem::path folder = temporary ? std::filesystem::temp_directory_path(ec) : documents;
    // If the temporary folder can't be found, no path is returned.
    if (ec)
        return std::nullopt;
    return folder / fileName;
}

OutputTarget outputTarget(const std::filesystem::path& path)
{
    struct stat st {};
    // A path that lstat can't read, usually one that doesn't exist yet, is treated as a new file.
    if (::lstat(path.c_str(), &st) != 0)
        return {OutputTarget::Kind::File, path};
    std::filesystem::path resolved = path;
    // A dangling link is reported as such. A regular file behind a link is resolved to its
    // canonical path, so the rename replaces the file and not the link; if that resolution fails,
    // the target is Unsupported.
    if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0)
            return {OutputTarget::Kind::DanglingLink, path};
        // A file is replaced where it lies; a device or pipe is opened through the link.
        std::error_code ec;
        if (S_ISREG(st.st_mode) && (resolved = std::filesystem::canonical(path, ec), ec))
            return {OutputTarget::Kind::Unsupported, path};
    }
    if (S_ISREG(st.st_mode))
        return {OutputTarget::Kind::File, resolved};
    if (S_ISDIR(st.st_mode))
        return {OutputTarget::Kind::Folder, resolved};
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        return {OutputTarget::Kind::Stream, resolved};
    // Block devices, sockets and any other kind are refused.
    return {OutputTarget::Kind::Unsupported, resolved};
}

namespace {

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    // Loops over partial writes and retries on EINTR; a zero-byte write or any other error fails.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A device or pipe takes the bytes as they come; it is never created, truncated or replaced.
bool writeThrough(const std::string& bytes, const std::filesystem::path& path)
{
    // Opened without O_CREAT or O_TRUNC, so nothing is made or cut.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // fstat confirms that the object actually opened is a device or pipe. A close failure also
    // fails the write.
    bool ok = ::fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) && writeAll(fd, bytes);
    return ::close(fd) == 0 && ok;
}

// A file is written beside the target under a name nobody else holds, then renamed over it,
// so that a failed write leaves no partial report.
bool replaceFile(const std::string& bytes, const std::filesystem::path& path)
{
    std::filesystem::path part;
    int fd = -1;
    // Tries "<path>.part" first, then "<path>.part<pid>-<n>". O_EXCL with O_NOFOLLOW refuses an
    // existing name or a link, so only a newly made file is written. Any error other than EEXIST
    // stops at once, and 100 taken names give up.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        part = path;
        part += ".part" + (attempt ? std::to_string(::getpid()) + "-" + std::to_string(attempt) : std::string());
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    // The target may have become a device, pipe or link since it was looked at.
    if (ok) {
        struct stat st {};
        // A missing target (ENOENT) or a regular file may be replaced. Any other kind, or another
        // lstat error, fails.
        ok = ::lstat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
    }
    if (ok)
        ok = ::rename(part.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(part.c_str());
    return ok;
}

} // namespace

bool ExportHelper::exportData(const std::string& bytes, const std::filesystem::path& path)
{
    logLine("Export to file '" + path.string() + "'");
    // Folder, DanglingLink and Unsupported targets return false with nothing written.
    const OutputTarget target = outputTarget(path);
    switch (target.kind) {
    case OutputTarget::Kind::File: return replaceFile(bytes, target.path);
    case OutputTarget::Kind::Stream: return writeThrough(bytes, target.path);
    default: return false;
    }
}

} // namespace zorv::reports
