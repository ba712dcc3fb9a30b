#pragma once

#include "store/context.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

struct IndexPath {
    size_t section = 0;
    size_t row = 0;
    auto operator<=>(const IndexPath&) const = default;
};

enum class ListChange { Insert, Delete, Update };

class LiveList;

// Receives a live list's change reports after each save or merge of its context.
//
// One report, between willChangeContent and didChangeContent, turns the previous result into
// the new one. Applied in the order given, each call is valid against the list as left by the
// calls before it, so a list model can apply it step by step (beginRemoveRows, beginInsertRows):
//   1. row deletes, in descending order of their old index path;
//   2. section deletes, in descending order of their old index (their rows were deleted in 1);
//   3. section inserts, in ascending order of their new index (they start empty);
//   4. row inserts, in ascending order of their new index path;
//   5. row updates, in ascending order of their new index path, for rows that kept their place.
// A row that moves (to another place or another section) is deleted at its old path and
// inserted at its new one. The same report read as one batch (deletes at old paths, inserts at
// new paths, as a table view applies it) gives the same result. Sections are runs of equal
// section values in the list's order, so two sections may carry the same name.
class LiveListObserver {
public:
    virtual ~LiveListObserver() = default;
    virtual void willChangeContent(LiveList&) {}
    virtual void didChangeSection(LiveList&, const std::string& name, size_t index, ListChange) {}
    // Insert: only newPath; Delete: only oldPath; Update: both.
    virtual void didChangeObject(LiveList&, const ObjectID&, std::optional<IndexPath> oldPath,
                                 std::optional<IndexPath> newPath, ListChange) {}
    virtual void didChangeContent(LiveList&) {}
};

// A value derived from a stored field that can name a section ("dateComponent" is the day of
// dateUTC). Registered per entity and name; sections then need only that column.
struct DerivedSectionKey {
    std::string sourceKeyPath;
    std::function<std::string(const Value&)> name;
};
void registerDerivedSectionKey(const std::string& entity, const std::string& name, DerivedSectionKey key);

// A query whose result follows every save and merge of its context, grouped into sections of
// consecutive records with the same section value. Records are loaded batch by batch.
class LiveList {
public:
    struct Section {
        std::string name;
        size_t offset = 0;
        size_t count = 0;
    };

    LiveList(ObjectContext& context, FetchRequest request, std::string sectionKeyPath = {}, std::string cacheName = {});
    ~LiveList();
    LiveList(const LiveList&) = delete;
    LiveList& operator=(const LiveList&) = delete;

    void setObserver(LiveListObserver* observer) { observer_ = observer; }
    LiveListObserver* observer() const { return observer_; }

    // Runs the query. On a store error logs it, leaves the result empty and returns false.
    bool performFetch();
    // Stops following the context: the list keeps its last result as a snapshot.
    void detach();

    ObjectContext& context() const { return context_; }
    const FetchRequest& request() const { return request_; }
    const std::string& sectionKeyPath() const { return sectionKeyPath_; }
    const std::string& cacheName() const { return cacheName_; }

    size_t count() const { return batches_.size(); }
    const std::vector<Section>& sections() const { return sections_; }
    RecordPtr objectAt(size_t index);
    RecordPtr objectAt(const IndexPath& path);
    std::optional<IndexPath> indexPathOf(const ObjectID& id) const;
    std::vector<ObjectID> ids() const;

    // Section titles are not cached on disk, so there is nothing to delete; kept for callers
    // that drop caches when the language changes or after a crash.
    static void deleteCache(const std::string& name);
    static void deleteAllCaches();

private:
    struct Loaded {
        std::vector<ObjectID> ids;
        std::vector<Section> sections;
    };
    Loaded load();
    void apply(Loaded loaded);
    void contextChanged(const ChangeList& changes);
    IndexPath pathAt(size_t index) const;

    ObjectContext& context_;
    FetchRequest request_;
    std::string sectionKeyPath_;
    std::string cacheName_;
    LiveListObserver* observer_ = nullptr;
    ObjectContext::Token token_ = 0;
    std::vector<Section> sections_;
    FetchResult batches_;
};

} // namespace zorv
