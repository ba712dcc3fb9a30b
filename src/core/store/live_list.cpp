/*
 * Keeps a fetch result in step with its context. load runs the request and cuts the ordered ids
 * into sections, and apply installs them as the current result. contextChanged is called through
 * the change observer the constructor registers; it reloads after each change and reports the
 * difference to the observer. The report pairs old and new sections by name and keeps the longest
 * run of rows whose order and section survive; every other row is reported as deleted and
 * inserted. Derived section keys live in a process-wide registry guarded by one mutex and are
 * looked up on each load.
 */
#include "store/live_list.h"

#include "util/log.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace zorv {

namespace {

// Guards derivedKeys. load holds it only for the lookup and copies the naming function, so a name
// function runs without the lock.
std::mutex registryMutex;
// Built on first call, so a registration made during another file's static initialisation still
// finds the map constructed.
std::map<std::pair<std::string, std::string>, DerivedSectionKey>& derivedKeys()
{
    static std::map<std::pair<std::string, std::string>, DerivedSectionKey> keys;
    return keys;
}

// Default section naming: strings are used as they are, null gives the empty name, and any other
// value goes through describe.
std::string sectionName(const Value& v)
{
    if (auto s = std::get_if<std::string>(&v))
        return *s;
    if (isNull(v))
        return {};
    return describe(v);
}

} // namespace

// A second registration for the same entity and name replaces the first; lists already loaded see
// it only on their next load.
void registerDerivedSectionKey(const std::string& entity, const std::string& name, DerivedSectionKey key)
{
    std::lock_guard lock(registryMutex);
    derivedKeys()[{entity, name}] = std::move(key);
}

LiveList::LiveList(ObjectContext& context, FetchRequest request, std::string sectionKeyPath, std::string cacheName)
    : context_(context), request_(std::move(request)), sectionKeyPath_(std::move(sectionKeyPath)), cacheName_(std::move(cacheName))
{
    // The observer captures this, so the list must detach before it goes away, as the destructor
    // does; reports arrive through contextChanged.
    token_ = context_.addChangeObserver([this](const ChangeList& changes) { contextChanged(changes); });
}

LiveList::~LiveList() { detach(); }

void LiveList::detach()
{
    // Zeroing the token makes a second detach do nothing, including the destructor's call after an
    // explicit detach.
    if (token_)
        context_.removeObserver(token_);
    token_ = 0;
}

void LiveList::deleteCache(const std::string&) {}
void LiveList::deleteAllCaches() {}

LiveList::Loaded LiveList::load()
{
    std::vector<std::string> paths;
    std::function<std::string(const Value&)> name = sectionName;
    // With no section key path, paths stays empty and every row goes into one unnamed section. A
    // registered derived key swaps in its source column and naming function; otherwise the key
    // path itself is read and named by sectionName.
    if (!sectionKeyPath_.empty()) {
        std::lock_guard lock(registryMutex);
        auto it = derivedKeys().find({request_.entity, sectionKeyPath_});
        if (it != derivedKeys().end()) {
            paths.push_back(it->second.sourceKeyPath);
            name = it->second.name;
        } else {
            paths.push_back(sectionKeyPath_);
        }
    }
    Loaded loaded;
    // Consecutive rows mostly share their section: name each distinct value once.
    std::optional<Value> lastValue;
    // Handed to visitIDsAndValues so the ids vector can be sized from a row count before the rows
    // arrive.
    auto reserve = [&](size_t rows) { loaded.ids.reserve(rows); };
    context_.visitIDsAndValues(request_, paths, [&](const ObjectID& id, const std::vector<Value>& values) {
        // The single unnamed section is made on the first row, so an empty result has no sections
        // at all.
        if (paths.empty()) {
            if (loaded.sections.empty())
                loaded.sections.push_back({std::string(), 0, 0});
        } else if (!lastValue || !(*lastValue == values[0])) {
            lastValue = values[0];
            std::string n = name(values[0]);
            // Distinct values that give the same name stay in one section. The same name coming
            // after a different one starts a new section, so names can repeat.
            if (loaded.sections.empty() || loaded.sections.back().name != n)
                loaded.sections.push_back({std::move(n), loaded.ids.size(), 0});
        }
        // Every row lands in the last section, so sections are contiguous from offset 0 and their
        // counts sum to the row count; pathAt and sectionOfEach rely on this.
        ++loaded.sections.back().count;
        loaded.ids.push_back(id);
    }, reserve);
    return loaded;
}

bool LiveList::performFetch()
{
    try {
        apply(load());
        return true;
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", " + request_.predicate.text());
        // A failed fetch leaves an empty list rather than the previous result.
        apply({});
        return false;
    }
}

void LiveList::apply(Loaded loaded)
{
    sections_ = std::move(loaded.sections);
    // A batch size of 0 in the request falls back to 20 records per batch.
    batches_ = FetchResult(&context_, std::move(loaded.ids), request_.batchSize ? request_.batchSize : 20, request_.prefetch);
}

IndexPath LiveList::pathAt(size_t index) const
{
    // Finds the first section that starts after index; the section before it holds the row. With
    // offsets 0 (3 rows) and 3 (2 rows), index 4 gives end, so section 1, row 1. index must be
    // below count.
    auto it = std::upper_bound(sections_.begin(), sections_.end(), index, [](size_t i, const Section& s) { return i < s.offset; });
    size_t s = static_cast<size_t>(it - sections_.begin()) - 1;
    return {s, index - sections_[s].offset};
}

RecordPtr LiveList::objectAt(size_t index) { return batches_.at(index); }

RecordPtr LiveList::objectAt(const IndexPath& path)
{
    // Without this check, a row past its section's count would address a row of the next section
    // through the flat index.
    if (path.section >= sections_.size() || path.row >= sections_[path.section].count)
        throw std::out_of_range("index path outside the list");
    return objectAt(sections_[path.section].offset + path.row);
}

std::optional<IndexPath> LiveList::indexPathOf(const ObjectID& id) const
{
    const auto& ids = batches_.ids();
    // Linear scan over all ids; the first match wins.
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id)
            return pathAt(i);
    return std::nullopt;
}

std::vector<ObjectID> LiveList::ids() const
{
    return batches_.ids();
}

namespace {

// Positions of a longest subsequence of `keys` that strictly increases.
std::vector<size_t> longestIncreasing(const std::vector<size_t>& keys)
{
    // tails[k] is the position that ends the best increasing run of length k+1, and prev links
    // each position to the one before it in its run. lower_bound makes equal keys replace a tail
    // rather than extend it, so the result strictly increases. For keys 2,0,1,3 it returns
    // positions 1,2,3.
    std::vector<size_t> tails; // position of the smallest tail of each length
    std::vector<size_t> prev(keys.size(), SIZE_MAX);
    for (size_t i = 0; i < keys.size(); ++i) {
        auto it = std::lower_bound(tails.begin(), tails.end(), keys[i], [&](size_t pos, size_t key) { return keys[pos] < key; });
        if (it != tails.begin())
            prev[i] = *(it - 1);
        if (it == tails.end())
            tails.push_back(i);
        else
            *it = i;
    }
    std::vector<size_t> out(tails.size());
    // Walks back from the end of the longest run through prev; an empty input gives an empty
    // result.
    size_t at = tails.empty() ? SIZE_MAX : tails.back();
    for (size_t k = out.size(); k-- > 0; at = prev[at])
        out[k] = at;
    return out;
}

// Pairs old sections with new ones of the same name, keeping their order: the k-th run of a name
// before with the k-th run after, then the longest order-keeping part of those pairs.
// Returns, for each old section, its new index or SIZE_MAX.
std::vector<size_t> matchSections(const std::vector<LiveList::Section>& before, const std::vector<LiveList::Section>& after)
{
    std::vector<size_t> match(before.size(), SIZE_MAX);
    // The keys are views of section names held in before and after, which outlive both maps.
    std::unordered_map<std::string_view, std::vector<size_t>> runs;
    for (size_t j = 0; j < after.size(); ++j)
        runs[after[j].name].push_back(j);
    std::unordered_map<std::string_view, size_t> seen;
    std::vector<size_t> olds, keys;
    for (size_t i = 0; i < before.size(); ++i) {
        auto it = runs.find(before[i].name);
        if (it == runs.end())
            continue;
        // For before A,B,A and after B,A, the first old A pairs with new 1 and old B with new 0;
        // the second old A has no run left. The pairs cross, so only old B is kept: old A is
        // deleted and new A inserted.
        size_t k = seen[before[i].name]++;
        if (k < it->second.size()) {
            olds.push_back(i);
            keys.push_back(it->second[k]);
        }
    }
    for (size_t pos : longestIncreasing(keys))
        match[olds[pos]] = keys[pos];
    return match;
}

std::vector<std::uint32_t> sectionOfEach(const std::vector<LiveList::Section>& sections, size_t rows)
{
    // Section indices are stored as 32-bit values, one per row.
    std::vector<std::uint32_t> out(rows);
    for (size_t s = 0; s < sections.size(); ++s)
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(sections[s].offset), sections[s].count, static_cast<std::uint32_t>(s));
    return out;
}

} // namespace

void LiveList::contextChanged(const ChangeList& changes)
{
    Loaded fresh;
    try {
        // Reloading first means a failed reload keeps the old result and sends no report at all.
        fresh = load();
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", " + request_.predicate.text());
        return;
    }
    // old refers into oldBatches, which stays alive in this function after apply replaces
    // batches_.
    FetchResult oldBatches = std::move(batches_);
    const std::vector<ObjectID>& old = oldBatches.ids();
    std::vector<Section> oldSections = std::move(sections_);
    apply(std::move(fresh));
    // Without an observer the result is still replaced; only the diff is skipped.
    if (!observer_)
        return;
    std::vector<std::uint32_t> oldSectionOf = sectionOfEach(oldSections, old.size());
    auto oldPath = [&](size_t i) { return IndexPath{oldSectionOf[i], i - oldSections[oldSectionOf[i]].offset}; };

    std::vector<std::uint32_t> newSectionOf = sectionOfEach(sections_, batches_.size());
    std::vector<size_t> sectionMatch = matchSections(oldSections, sections_);
    std::vector<bool> newSectionKept(sections_.size(), false);
    for (size_t m : sectionMatch)
        if (m != SIZE_MAX)
            newSectionKept[m] = true;

    // A row keeps its place when it stays in the matching section and in order with the other
    // rows that stay: the longest such run, by old order. Every other row is deleted and inserted.
    std::unordered_map<ObjectID, size_t, ObjectIDHash> newIndex;
    newIndex.reserve(batches_.size());
    for (size_t i = 0; i < batches_.size(); ++i)
        newIndex.emplace(batches_.ids()[i], i);
    std::vector<size_t> candidatesOld, candidatesNew;
    for (size_t i = 0; i < old.size(); ++i) {
        auto it = newIndex.find(old[i]);
        // A row is a candidate only if its old section was matched to exactly its new section. An
        // unmatched old section maps to SIZE_MAX, which no new section index equals.
        if (it != newIndex.end() && sectionMatch[oldSectionOf[i]] == newSectionOf[it->second]) {
            candidatesOld.push_back(i);
            candidatesNew.push_back(it->second);
        }
    }
    std::vector<bool> oldKept(old.size(), false), newKept(batches_.size(), false);
    // Candidates are in old order, so the longest increasing run of their new positions is the
    // largest set that keeps its relative order. For old rows A,B,C now at new positions 2,0,1, B
    // and C are kept and A is reported as deleted and inserted.
    for (size_t pos : longestIncreasing(candidatesNew)) {
        oldKept[candidatesOld[pos]] = true;
        newKept[candidatesNew[pos]] = true;
    }

    // Ids in the change list's updated set; only those among kept rows get Update reports.
    std::set<ObjectID> touched(changes.updated.begin(), changes.updated.end());
    bool any = false;
    // Nothing is reported unless a row was dropped or added, a row in the new list was updated, or
    // the section layout differs; a reload with the same rows and sections stays silent.
    for (size_t i = 0; i < old.size() && !any; ++i)
        any = !oldKept[i];
    for (size_t i = 0; i < batches_.size() && !any; ++i)
        any = !newKept[i] || touched.count(batches_.ids()[i]);
    any = any || oldSections.size() != sections_.size() ||
          std::find(sectionMatch.begin(), sectionMatch.end(), SIZE_MAX) != sectionMatch.end();
    if (!any)
        return;

    observer_->willChangeContent(*this);
    // Old flat indices in descending order are also old index paths in descending order, because
    // sections are contiguous.
    for (size_t i = old.size(); i-- > 0;)
        if (!oldKept[i])
            observer_->didChangeObject(*this, old[i], oldPath(i), std::nullopt, ListChange::Delete);
    for (size_t s = oldSections.size(); s-- > 0;)
        if (sectionMatch[s] == SIZE_MAX)
            observer_->didChangeSection(*this, oldSections[s].name, s, ListChange::Delete);
    for (size_t s = 0; s < sections_.size(); ++s)
        if (!newSectionKept[s])
            observer_->didChangeSection(*this, sections_[s].name, s, ListChange::Insert);
    for (size_t i = 0; i < batches_.size(); ++i)
        if (!newKept[i])
            observer_->didChangeObject(*this, batches_.ids()[i], std::nullopt, pathAt(i), ListChange::Insert);
    // Update reports go only to kept rows, in new order, with both paths; a touched row that moved
    // was already reported as deleted and inserted.
    if (!touched.empty()) {
        std::unordered_map<ObjectID, size_t, ObjectIDHash> oldIndex;
        for (size_t i = 0; i < old.size(); ++i)
            if (oldKept[i] && touched.count(old[i]))
                oldIndex.emplace(old[i], i);
        for (size_t i = 0; i < batches_.size(); ++i)
            if (newKept[i])
                if (auto it = oldIndex.find(batches_.ids()[i]); it != oldIndex.end())
                    observer_->didChangeObject(*this, batches_.ids()[i], oldPath(it->second), pathAt(i), ListChange::Update);
    }
    observer_->didChangeContent(*this);
}

} // namespace zorv
