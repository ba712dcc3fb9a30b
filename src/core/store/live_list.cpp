#include "store/live_list.h"

#include "util/log.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace zorv {

namespace {

std::mutex registryMutex;
std::map<std::pair<std::string, std::string>, DerivedSectionKey>& derivedKeys()
{
    static std::map<std::pair<std::string, std::string>, DerivedSectionKey> keys;
    return keys;
}

std::string sectionName(const Value& v)
{
    if (auto s = std::get_if<std::string>(&v))
        return *s;
    if (isNull(v))
        return {};
    return describe(v);
}

} // namespace

void registerDerivedSectionKey(const std::string& entity, const std::string& name, DerivedSectionKey key)
{
    std::lock_guard lock(registryMutex);
    derivedKeys()[{entity, name}] = std::move(key);
}

LiveList::LiveList(ObjectContext& context, FetchRequest request, std::string sectionKeyPath, std::string cacheName)
    : context_(context), request_(std::move(request)), sectionKeyPath_(std::move(sectionKeyPath)), cacheName_(std::move(cacheName))
{
    token_ = context_.addChangeObserver([this](const ChangeList& changes) { contextChanged(changes); });
}

LiveList::~LiveList() { detach(); }

void LiveList::detach()
{
    if (token_)
        context_.removeObserver(token_);
    token_ = 0;
}

void LiveList::deleteCache(const std::string&) {}
void LiveList::deleteAllCaches() {}

std::vector<LiveList::Entry> LiveList::load()
{
    std::vector<std::string> paths;
    std::function<std::string(const Value&)> name = sectionName;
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
    std::vector<Entry> entries;
    // Consecutive rows mostly share their section: name each distinct value once.
    std::optional<Value> lastValue;
    std::string lastName;
    context_.visitIDsAndValues(request_, paths, [&](const ObjectID& id, const std::vector<Value>& values) {
        if (!paths.empty() && (!lastValue || !(*lastValue == values[0]))) {
            lastValue = values[0];
            lastName = name(values[0]);
        }
        entries.push_back({id, lastName});
    });
    return entries;
}

bool LiveList::performFetch()
{
    try {
        apply(load());
        return true;
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", " + request_.predicate.text());
        apply({});
        return false;
    }
}

void LiveList::apply(std::vector<Entry> entries)
{
    entries_ = std::move(entries);
    sections_.clear();
    sectionOfEntry_.clear();
    sectionOfEntry_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (sections_.empty() || sections_.back().name != entries_[i].section)
            sections_.push_back({entries_[i].section, i, 0});
        ++sections_.back().count;
        sectionOfEntry_.push_back(sections_.size() - 1);
    }
    std::vector<ObjectID> ids;
    ids.reserve(entries_.size());
    for (const auto& e : entries_)
        ids.push_back(e.id);
    batches_ = FetchResult(&context_, std::move(ids), request_.batchSize ? request_.batchSize : 20, request_.prefetch);
}

IndexPath LiveList::pathAt(size_t index) const
{
    size_t s = sectionOfEntry_[index];
    return {s, index - sections_[s].offset};
}

RecordPtr LiveList::objectAt(size_t index) { return batches_.at(index); }

RecordPtr LiveList::objectAt(const IndexPath& path)
{
    if (path.section >= sections_.size() || path.row >= sections_[path.section].count)
        throw std::out_of_range("index path outside the list");
    return objectAt(sections_[path.section].offset + path.row);
}

std::optional<IndexPath> LiveList::indexPathOf(const ObjectID& id) const
{
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].id == id)
            return pathAt(i);
    return std::nullopt;
}

std::vector<ObjectID> LiveList::ids() const
{
    std::vector<ObjectID> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_)
        out.push_back(e.id);
    return out;
}

void LiveList::contextChanged(const ChangeList& changes)
{
    std::vector<Entry> fresh;
    try {
        fresh = load();
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", " + request_.predicate.text());
        return;
    }
    // Old positions, kept before the new result replaces them.
    std::vector<Entry> old = entries_;
    std::vector<IndexPath> oldPaths(old.size());
    for (size_t i = 0; i < old.size(); ++i)
        oldPaths[i] = pathAt(i);
    std::vector<Section> oldSections = sections_;
    apply(std::move(fresh));

    std::unordered_map<ObjectID, size_t, ObjectIDHash> oldIndex, newIndex;
    for (size_t i = 0; i < old.size(); ++i)
        oldIndex[old[i].id] = i;
    for (size_t i = 0; i < entries_.size(); ++i)
        newIndex[entries_[i].id] = i;
    std::set<ObjectID> touched(changes.updated.begin(), changes.updated.end());

    // Rank among records present before and after: a changed record whose rank differs moved.
    std::unordered_map<ObjectID, size_t, ObjectIDHash> oldRank, newRank;
    size_t rank = 0;
    for (const auto& e : old)
        if (newIndex.count(e.id))
            oldRank[e.id] = rank++;
    rank = 0;
    for (const auto& e : entries_)
        if (oldIndex.count(e.id))
            newRank[e.id] = rank++;

    struct Report {
        ObjectID id;
        std::optional<IndexPath> from, to;
        ListChange type;
    };
    std::vector<Report> reports;
    for (size_t i = 0; i < old.size(); ++i)
        if (!newIndex.count(old[i].id))
            reports.push_back({old[i].id, oldPaths[i], std::nullopt, ListChange::Delete});
    for (size_t i = 0; i < entries_.size(); ++i) {
        const ObjectID& id = entries_[i].id;
        auto it = oldIndex.find(id);
        if (it == oldIndex.end()) {
            reports.push_back({id, std::nullopt, pathAt(i), ListChange::Insert});
            continue;
        }
        if (!touched.count(id))
            continue;
        bool moved = oldRank[id] != newRank[id] || old[it->second].section != entries_[i].section;
        reports.push_back({id, oldPaths[it->second], pathAt(i), moved ? ListChange::Move : ListChange::Update});
    }
    std::vector<std::pair<std::string, size_t>> removedSections, addedSections;
    std::set<std::string> oldNames, newNames;
    for (const auto& s : oldSections)
        oldNames.insert(s.name);
    for (const auto& s : sections_)
        newNames.insert(s.name);
    for (size_t i = 0; i < oldSections.size(); ++i)
        if (!newNames.count(oldSections[i].name))
            removedSections.emplace_back(oldSections[i].name, i);
    for (size_t i = 0; i < sections_.size(); ++i)
        if (!oldNames.count(sections_[i].name))
            addedSections.emplace_back(sections_[i].name, i);

    if (!observer_ || (reports.empty() && removedSections.empty() && addedSections.empty()))
        return;
    observer_->willChangeContent(*this);
    for (const auto& [name, index] : removedSections)
        observer_->didChangeSection(*this, name, index, ListChange::Delete);
    for (const auto& [name, index] : addedSections)
        observer_->didChangeSection(*this, name, index, ListChange::Insert);
    for (const auto& r : reports)
        observer_->didChangeObject(*this, r.id, r.from, r.to, r.type);
    observer_->didChangeContent(*this);
}

} // namespace zorv
