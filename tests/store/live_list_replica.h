/*
 * Keeps a copy of each live list that is built only from the list's observer reports. ListReplica
 * applies each report to its copy and checks the order of phases: row deletes, section deletes,
 * section inserts, row inserts, updates. Within a phase, deletes must go downward and the rest
 * upward. At the end of each batch the copy must match the list. checkList then compares the list
 * with a fresh fetch of the same request and with fetchIDs. AllLists holds one replica for each
 * list the mediators build, and ListDriver seeds records, opens every list, makes random edits in
 * main or in worker contexts, and runs the checks after each step that made main report a change.
 */
#pragma once

// A copy of a live list kept only from its change reports, the way a list model keeps one, and a
// seeded driver of random edits over every list of the entity services that checks each copy
// against a fresh fetch after every save and merge. No test framework here, so that a benchmark
// can run the driver longer.

#include "services/mediator_factory.h"
#include "store/context.h"
#include "store/live_list.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::test {

// Section names with the ids of each section, cut from the list's flat id order by each section's
// offset and count. Two snapshots are equal only when names, grouping and order all agree.
struct ListSnapshot {
    std::vector<std::string> names;
    std::vector<std::vector<ObjectID>> rows;
    bool operator==(const ListSnapshot&) const = default;

    static ListSnapshot of(LiveList& list)
    {
        ListSnapshot s;
        auto ids = list.ids();
        for (const auto& section : list.sections()) {
            s.names.push_back(section.name);
            // Example: ids a, b, c with sections X (offset 0, count 1) and Y (offset 1, count 2)
            // give rows [a] and [b, c].
            s.rows.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(section.offset),
                                ids.begin() + static_cast<std::ptrdiff_t>(section.offset + section.count));
        }
        return s;
    }

    // Text form used in fault messages: one bracket per section, holding its name and each row as
    // entity/pk.
    std::string describe() const
    {
        std::ostringstream out;
        for (size_t s = 0; s < names.size(); ++s) {
            out << "[" << names[s] << ":";
            for (const auto& id : rows[s])
                out << " " << id.entity << "/" << id.pk;
            out << "]";
        }
        return out.str();
    }
};

// Applies every report step by step, checking each against the documented order and indexes.
class ListReplica : public LiveListObserver {
public:
    explicit ListReplica(std::string label) : label_(std::move(label)) {}

    // The copy starts from the list as it is now. Only reports that arrive after attach are
    // applied on top of it, so attach must come before the edits to follow.
    void attach(LiveList& list)
    {
        list.setObserver(this);
        copy_ = ListSnapshot::of(list);
    }
    const ListSnapshot& copy() const { return copy_; }
    const std::string& label() const { return label_; }
    // The first fault seen, if any.
    const std::optional<std::string>& fault() const { return fault_; }
    // Returns the event texts recorded since the last take and clears them.
    std::vector<std::string> take() { return std::exchange(events_, {}); }

    // Each batch starts again at phase 0 with no previous path, so order is checked only within
    // one batch.
    void willChangeContent(LiveList&) override
    {
        phase_ = 0;
        last_.reset();
    }
    // A section delete is phase 2 and must name an empty section at its current index. A section
    // insert is phase 3 and adds an empty section. Both are ordered by the path {index, 0}.
    void didChangeSection(LiveList&, const std::string& name, size_t index, ListChange change) override
    {
        events_.push_back((change == ListChange::Insert ? "+section " : "-section ") + name + "@" + std::to_string(index));
        if (change == ListChange::Delete) {
            step(2, {index, 0}, true);
            if (index >= copy_.names.size())
                return fail("section delete outside the list at " + std::to_string(index));
            if (copy_.names[index] != name)
                return fail("section delete names " + name + ", the list has " + copy_.names[index]);
            // Rows must already have gone in phase 1, so a section left with rows means a row
            // delete is missing or came too late.
            if (!copy_.rows[index].empty())
                return fail("section " + name + " deleted with rows left");
            copy_.names.erase(copy_.names.begin() + static_cast<std::ptrdiff_t>(index));
            copy_.rows.erase(copy_.rows.begin() + static_cast<std::ptrdiff_t>(index));
        } else if (change == ListChange::Insert) {
            step(3, {index, 0}, false);
            // index may equal the number of sections, which appends a new last section.
            if (index > copy_.names.size())
                return fail("section insert outside the list at " + std::to_string(index));
            copy_.names.insert(copy_.names.begin() + static_cast<std::ptrdiff_t>(index), name);
            copy_.rows.insert(copy_.rows.begin() + static_cast<std::ptrdiff_t>(index), std::vector<ObjectID>{});
        } else {
            // An Update for a section is recorded as a fault.
            fail("a section reported as updated");
        }
    }
    // A row delete is phase 1 with only a from path, a row insert is phase 4 with only a to path,
    // and an update is phase 5 with both paths, checked at to. Updates do not move the row in the
    // copy, so a change of position must arrive as a delete plus an insert, or the end-of-batch
    // comparison fails.
    void didChangeObject(LiveList&, const ObjectID& id, std::optional<IndexPath> from, std::optional<IndexPath> to,
                         ListChange change) override
    {
        auto path = [](const std::optional<IndexPath>& p) {
            return p ? std::to_string(p->section) + "." + std::to_string(p->row) : std::string("-");
        };
        const char* kinds[] = {"insert", "delete", "update"};
        events_.push_back(std::string(kinds[static_cast<int>(change)]) + " " + path(from) + ">" + path(to));
        switch (change) {
        case ListChange::Delete: {
            if (!from || to)
                return fail("a delete needs its old path only");
            step(1, *from, true);
            // The id must be the one the copy has at that path, so a report that names the right
            // record at a stale index is caught.
            if (!has(*from) || copy_.rows[from->section][from->row] != id)
                return fail("delete of a row not at " + path(from));
            auto& rows = copy_.rows[from->section];
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(from->row));
            break;
        }
        case ListChange::Insert: {
            if (from || !to)
                return fail("an insert needs its new path only");
            step(4, *to, false);
            // row may equal the section's size, which appends the row at the end.
            if (to->section >= copy_.rows.size() || to->row > copy_.rows[to->section].size())
                return fail("insert outside the list at " + path(to));
            auto& rows = copy_.rows[to->section];
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(to->row), id);
            break;
        }
        case ListChange::Update:
            if (!from || !to)
                return fail("an update needs both paths");
            step(5, *to, false);
            if (!has(*to) || copy_.rows[to->section][to->row] != id)
                return fail("update of a row not at " + path(to));
            break;
        }
    }
    // At the end of a batch the copy must equal the list's own sections and ids; if it does not,
    // the reports do not add up to the change.
    void didChangeContent(LiveList& list) override
    {
        if (!(copy_ == ListSnapshot::of(list)))
            fail("after the report the copy is " + copy_.describe() + ", the list " + ListSnapshot::of(list).describe());
    }

    // Only the first fault is kept, with the label in front; later faults are dropped, so the
    // message points at the first.
    void fail(const std::string& what)
    {
        if (!fault_)
            fault_ = label_ + ": " + what;
    }

private:
    // Both indexes are checked strictly, so a path one past the end is out of the list.
    bool has(const IndexPath& p) const { return p.section < copy_.rows.size() && p.row < copy_.rows[p.section].size(); }
    // Phases come in order; within one, paths strictly descend (deletes) or ascend.
    void step(int phase, IndexPath at, bool descending)
    {
        // Example: deletes at 0.2 then 0.1 pass; 0.1 then 0.2, or 0.1 twice, fail, since the check
        // is strict. A phase lower than the current one also fails.
        if (phase < phase_)
            fail("report of phase " + std::to_string(phase) + " after phase " + std::to_string(phase_));
        else if (phase == phase_ && last_ && (descending ? !(at < *last_) : !(*last_ < at)))
            fail("reports of phase " + std::to_string(phase) + " out of order");
        // Entering a new phase drops the previous path, so the first report of a phase is never
        // out of order.
        if (phase != phase_)
            last_.reset();
        phase_ = phase;
        last_ = at;
    }

    std::string label_;
    ListSnapshot copy_;
    std::optional<std::string> fault_;
    std::vector<std::string> events_;
    // Highest phase seen in the current batch; 0 before any report.
    int phase_ = 0;
    // Path of the previous report in the current phase.
    std::optional<IndexPath> last_;
};

// Checks a list against its replica and against a fresh fetch of the same query; returns the
// first difference.
inline std::optional<std::string> checkList(LiveList& list, const ListReplica& replica, ObjectContext& context)
{
    // A fault raised while the reports were applied is returned before any comparison.
    if (replica.fault())
        return replica.fault();
    // A second list over the same request and section key path, detached and fetched once, gives
    // the expected sections as they stand now.
    LiveList fresh(context, list.request(), list.sectionKeyPath());
    fresh.detach();
    if (!fresh.performFetch())
        return replica.label() + ": the fresh fetch failed";
    ListSnapshot expected = ListSnapshot::of(fresh);
    std::vector<ObjectID> flat;
    for (const auto& rows : expected.rows)
        flat.insert(flat.end(), rows.begin(), rows.end());
    // The fresh sections, flattened, must follow the same order as fetchIDs for the request, so
    // grouping into sections never reorders rows against the request's sort.
    if (flat != context.fetchIDs(list.request()))
        return replica.label() + ": the list's order is not the store's";
    // The replica's copy must equal the fresh fetch section by section.
    if (!(replica.copy() == expected))
        return replica.label() + ": the copy is " + replica.copy().describe() + ", a fresh fetch gives " + expected.describe();
    const auto& sections = list.sections();
    // Walks the live list's own sections and requires objectAt to give, at each path, the record
    // the fresh fetch has there.
    for (size_t s = 0; s < sections.size(); ++s)
        for (size_t r = 0; r < sections[s].count; ++r)
            if (list.objectAt(IndexPath{s, r})->objectID() != expected.rows[s][r])
                return replica.label() + ": objectAt(" + std::to_string(s) + "." + std::to_string(r) + ") is another record";
    return std::nullopt;
}

// Every list of the entity services, each with its replica.
struct AllLists {
    // lists[i] and replicas[i] belong together, and each replica is its list's observer.
    std::vector<std::unique_ptr<LiveList>> lists;
    std::vector<std::unique_ptr<ListReplica>> replicas;

    // The list holds a pointer to its replica, and unique_ptr keeps that replica's address fixed
    // while the vector grows.
    void add(std::string label, std::unique_ptr<LiveList> list)
    {
        replicas.push_back(std::make_unique<ListReplica>(std::move(label)));
        replicas.back()->attach(*list);
        lists.push_back(std::move(list));
    }

    // Three sorts each for tasks and courses, then one list per other mediator. The second
    // time-entry list takes both bounds, and the events list takes only an upper bound.
    static AllLists open(Date from, Date to)
    {
        auto& f = MediatorFactory::instance();
        AllLists all;
        for (int sort = 0; sort < 3; ++sort) {
            all.add("tasks " + std::to_string(sort), f.taskMediator().fetchControllerForSort(sort, nullptr));
            all.add("courses " + std::to_string(sort), f.projectMediator().fetchControllerForSort(sort, nullptr));
        }
        all.add("clients", f.clientMediator().setupFetchController(nullptr));
        all.add("tags", f.tagMediator().setupFetchController(nullptr));
        all.add("time entries", f.timeEntryMediator().setupFetchController(nullptr));
        all.add("time entries between", f.timeEntryMediator().setupFetchController(nullptr, from, to));
        all.add("expenses", f.expenseMediator().setupFetchController(nullptr));
        all.add("events until", f.logEventMediator().setupFetchController(nullptr, std::nullopt, to));
        all.add("cost rates", f.personCostsMediator().setupFetchController(nullptr));
        all.add("tax rates", f.taxRateMediator().setupFetchController(nullptr));
        all.add("fixed incomes", f.fixedIncomeMediator().setupFetchController(nullptr));
        all.add("hourly incomes", f.derivedIncomeMediator().setupFetchController(nullptr));
        all.add("attachments", f.attachmentInfoMediator().setupFetchController(nullptr));
        return all;
    }

    // Lists are checked in the order they were added, and the first fault ends the check.
    std::optional<std::string> check(ObjectContext& context)
    {
        for (size_t i = 0; i < lists.size(); ++i)
            if (auto fault = checkList(*lists[i], *replicas[i], context))
                return fault;
        return std::nullopt;
    }
};

// Random edits through the main context (saved at once, or left unsaved for a while) and through
// worker contexts merged into it, with small value pools so that ties, equal section names and
// moves between sections are common.
class ListDriver {
public:
    // The seed fixes the whole random sequence, so a failing run repeats with the same seed. day
    // maps a small index to a Date.
    ListDriver(ObjectContext& main, std::uint32_t seed, std::function<Date(int)> day) : main_(main), rng_(seed), day_(std::move(day)) {}

    // Runs `edits` edits; returns the first fault, with the seed and step.
    std::optional<std::string> run(int edits)
    {
        // Two clients, three projects and three tasks are saved before the lists open, so the
        // lists start with rows and links have targets.
        auto& f = MediatorFactory::instance();
        for (const char* e : {"Client", "Client", "Project", "Project", "Project", "Task", "Task", "Task"})
            create(main_, e);
        if (auto error = f.taskMediator().saveContext(main_))
            return "seeding: " + *error;
        // The bounds, day 2 to day 4, lie inside the days 1 to 5 that maybeDay uses, so date edits
        // move records into and out of these lists.
        AllLists lists = AllLists::open(day_(2), day_(4));
        bool reported = false;
        // reported is set by any change report from main and cleared after each step, so lists are
        // checked only after steps that produced one.
        auto token = main_.addChangeObserver([&](const ChangeList&) { reported = true; });
        std::optional<std::string> fault;
        // done counts edits, not steps. One step adds up to three edits in main or four in a
        // worker, so done may pass `edits`.
        for (int done = 0; done < edits && !fault;) {
            int action = pick(100);
            // Of 100 values, 0 to 44 edit main, which is then saved 6 times in 10; 45 to 84 edit a
            // new worker context, which is then saved; 85 to 99 only save main.
            if (action < 45) {
                for (int k = 1 + pick(3); k-- > 0; ++done)
                    edit(main_, false);
                if (pick(10) < 6)
                    saveMain();
            } else if (action < 85) {
                auto worker = f.newManagedObjectContext();
                for (int k = 1 + pick(4); k-- > 0; ++done)
                    edit(*worker, true);
                // A failed worker save ends the run as a returned fault, while a failed main save
                // throws from saveMain.
                if (auto error = f.timeEntryMediator().saveContext(*worker))
                    fault = "worker save: " + *error;
            } else {
                saveMain();
            }
            if (!fault && reported)
                fault = lists.check(main_);
            reported = false;
            if (fault)
                fault = "step " + std::to_string(done) + ": " + *fault;
        }
        // The observer lambda refers to the local reported, so it is removed before run returns.
        main_.removeObserver(token);
        return fault;
    }

private:
    // Uniform over 0 to n - 1; n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // On success main has no unsaved edits, so workers may again pick and delete any saved record.
    void saveMain()
    {
        if (auto error = MediatorFactory::instance().taskMediator().saveContext(main_))
            throw std::runtime_error("main save: " + *error);
        pendingInMain_.clear();
        mainDirty_ = false;
    }

    // With avoidPending, records not yet saved and records edited in main since its last save are
    // skipped. Returns null when nothing is left; edit then creates a record, and the caller in
    // mutate clears the link.
    RecordPtr any(ObjectContext& ctx, const std::string& entity, bool avoidPending)
    {
        std::vector<ObjectID> ids = ctx.fetchIDs(FetchRequest(entity));
        if (avoidPending)
            std::erase_if(ids, [&](const ObjectID& id) { return id.isTemporary() || pendingInMain_.count(id); });
        if (ids.empty())
            return nullptr;
        return ctx.existingObjectWithID(ids[static_cast<size_t>(pick(static_cast<int>(ids.size())))]);
    }

    // The name pool mixes case and includes an empty name, so sorting and sections often meet
    // ties. The folded field gets the lower-cased name, so Delta and delta are equal there.
    void setName(Record& r, const char* field, const char* folded)
    {
        static const char* names[] = {"Delta", "delta", "Alpha", "beta", "Beta", ""};
        std::string name = names[pick(6)];
        r.setValue(field, name);
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (folded)
            r.setValue(folded, lower);
    }

    // Day 1 to 5, or no date one time in six.
    Value maybeDay()
    {
        int d = pick(6);
        return d == 0 ? Value{} : Value{day_(d)};
    }

    // Changes one field or link of `r`, chosen among those its lists order, filter or section by.
    void mutate(ObjectContext& ctx, Record& r, bool worker)
    {
        const std::string& e = r.entityName();
        int which = pick(4);
        if (which == 0) {
            r.setValue("entityDeleted", pick(4) == 0);
            return;
        }
        if (which == 1 && e != "Tag") {
            r.setValue("key", "k" + std::to_string(pick(4)));
            return;
        }
        if (e == "Client" || e == "Tag") {
            setName(r, "name", "normalizedName");
        } else if (e == "Project") {
            if (which == 2)
                setName(r, "name", "normalizedName");
            else if (pick(2))
                r.setValue("complete", pick(3) == 0 ? Value{} : Value{pick(3) == 0});
            else
                r.setLink("relatedClient", pick(4) == 0 ? nullptr : any(ctx, "Client", worker));
        } else if (e == "Task") {
            if (which == 2)
                setName(r, "name", "normalizedName");
            else if (pick(3) == 0)
                r.setValue("percentageComplete", pick(3) == 0 ? Value{} : Value{double(pick(3) * 50)});
            else if (pick(2))
                r.setValue("dueDateUTC", maybeDay());
            else
                r.setLink("relatedProject", pick(5) == 0 ? nullptr : any(ctx, "Project", worker));
        } else if (e == "TimeEntry") {
            if (which == 2)
                r.setValue("dateUTC", maybeDay());
            else
                r.setValue("startTime", pick(3) == 0 ? Value{} : Value{std::int64_t(pick(3))});
        } else if (e == "Expense" || e == "LogEvent" || e == "FixedIncome") {
            r.setValue("dateUTC", maybeDay());
        } else if (e == "PersonCost" || e == "VariableIncome") {
            r.setValue(which == 2 ? "startDateUTC" : "endDateUTC", maybeDay());
        } else if (e == "TaxRate") {
            r.setValue("value", pick(3) == 0 ? Value{} : Value{Decimal(std::int64_t(pick(3) * 7))});
        }
    }

    // Each new record gets a key and three mutations, then entityDeleted is set to false, so no
    // record is created already flagged deleted.
    RecordPtr create(ObjectContext& ctx, const std::string& entity)
    {
        RecordPtr r = ctx.insert(entity);
        if (entity != "Tag")
            r->setValue("key", "k" + std::to_string(pick(4)));
        for (int k = 0; k < 3; ++k)
            mutate(ctx, *r, &ctx != &main_);
        r->setValue("entityDeleted", false);
        return r;
    }

    // On 3 of 10 draws a record is created, and otherwise an existing one is edited, or created
    // when none exists. A delete happens only on draw 3, and a worker deletes only while main has
    // no unsaved edits.
    void edit(ObjectContext& ctx, bool worker)
    {
        static const char* entities[] = {"Client", "Project", "Project", "Task", "Task", "Task", "TimeEntry", "TimeEntry", "Expense",
                                         "LogEvent", "Tag", "PersonCost", "TaxRate", "FixedIncome", "VariableIncome", "AttachmentInfo"};
        std::string entity = entities[pick(16)];
        int what = pick(10);
        RecordPtr r;
        if (what < 3) {
            r = create(ctx, entity);
        } else {
            r = any(ctx, entity, worker);
            if (!r) {
                r = create(ctx, entity);
            } else if (what == 3 && (!worker || !mainDirty_)) {
                ctx.deleteObject(r);
            } else {
                mutate(ctx, *r, worker);
            }
        }
        // Saved records edited in main are remembered so that workers leave them alone until the
        // next main save. New records have temporary ids, which any already skips.
        if (!worker) {
            mainDirty_ = true;
            if (!r->objectID().isTemporary())
                pendingInMain_.insert(r->objectID());
        }
    }

    ObjectContext& main_;
    std::mt19937 rng_;
    std::function<Date(int)> day_;
    // Ids of saved records edited in main since its last save; cleared by saveMain.
    std::set<ObjectID> pendingInMain_;
    bool mainDirty_ = false; // unsaved edits in the main context
};

} // namespace zorv::test
