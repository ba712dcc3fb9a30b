// Predicate texts against a small world kept twice: saved (the store answers in SQL) and
// unsaved in a context (answered in memory). A predicate must be refused with a QueryError
// or give the same count both ways; anything else (a crash, a StoreError, two answers) is a
// finding. The first byte picks the entity, the rest is the predicate.
#include "store/context.h"
#include "store/database.h"
#include "store/predicate.h"
#include "store/schema.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace zorv;

namespace {

// Inserts a record of the entity into the given context and sets each listed field in order;
// nothing reaches the store until that context is saved.
RecordPtr make(ObjectContext& ctx, const char* entity, std::initializer_list<std::pair<const char*, Value>> fields)
{
    RecordPtr r = ctx.insert(entity);
    for (const auto& [name, value] : fields)
        r->setValue(name, value);
    return r;
}

// Builds the same world into whichever context it gets, so the saved and the unsaved copy hold
// equal records and the two counts can be compared; a change here changes both alike. The data
// mixes edge cases such as an empty name, accented text, brackets and wildcard characters, a
// missing desc or hours, and null links.
void build(ObjectContext& ctx)
{
    auto client = make(ctx, "Client", {{"name", std::string("Acme")}});
    auto open = make(ctx, "Project", {{"name", std::string("Open")}, {"budget", Decimal(12)}, {"key", std::string("P1")}});
    open->setLink("relatedClient", client);
    auto old = make(ctx, "Project", {{"name", std::string("\u00C9t\u00E9 [1]")}, {"complete", true}});
    make(ctx, "Project", {{"name", std::string("")}});
    auto work = make(ctx, "Tag", {{"name", std::string("work")}});
    auto home = make(ctx, "Tag", {{"name", std::string("*?")}});
    auto read = make(ctx, "Task", {{"name", std::string("Read")}, {"percentageComplete", 50.0}, {"level", std::int64_t(3)}});
    read->setLink("relatedProject", open);
    make(ctx, "Task", {{"name", std::string("Loose")}, {"dueDateUTC", Date{409000000}}});
    struct E {
        const char* desc;
        std::optional<double> hours;
        double date;
        RecordPtr project;
    } entries[] = {{"alpha", 1.5, 3e8, open}, {"\u00E9t\u00E9", std::nullopt, 3.1e8, old}, {nullptr, 8, 3.2e8, nullptr}, {"Alpha*", 0.25, 3.3e8, open}};
    // The index decides each entry's variations: entries 0 and 1 get the "work" tag, entry 1 also
    // the "*?" tag, odd entries are non-billable, and entry 2 (no desc, no project) gets no
    // attachment.
    int i = 0;
    for (const auto& e : entries) {
        auto r = ctx.insert("TimeEntry");
        if (e.desc)
            r->setValue("desc", std::string(e.desc));
        if (e.hours)
            r->setValue("hours", *e.hours);
        r->setValue("dateUTC", Date{e.date});
        r->setValue("startTime", std::int64_t(i * 600));
        r->setValue("nonBillable", i % 2 == 1);
        r->setLink("relatedProject", e.project);
        if (i < 2)
            r->addLinked("relatedTags", work);
        if (i == 1)
            r->addLinked("relatedTags", home);
        if (i != 2) {
            auto a = make(ctx, "AttachmentInfo", {{"fileSize", std::int64_t(9007199254740992) + i}, {"url", std::string("u")}});
            a->setLink("relatedTimeEntry", r);
            a->setLink("relatedProject", i == 0 ? open : nullptr);
        }
        ++i;
    }
}

struct World {
    std::shared_ptr<ObjectContext> saved, unsaved;
};

// Built once, on the first call, in a fresh mkdtemp folder. The first world is saved, and a save
// that reports a failure aborts. The second is built in a context over its own store file and
// never saved, so its counts come from memory.
World& world()
{
    static World w = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "zorv-fuzz-XXXXXX").string();
        if (!mkdtemp(dir.data()))
            std::abort();
        World w;
        w.saved = std::make_shared<ObjectContext>(PersistentStore::open(dir + "/zorv.sqlite"));
        build(*w.saved);
        if (w.saved->save())
            std::abort();
        w.unsaved = std::make_shared<ObjectContext>(PersistentStore::open(dir + "/other.sqlite"));
        build(*w.unsaved);
        return w;
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Empty input has no entity byte; inputs over 4096 bytes are skipped.
    if (size < 1 || size > 4096)
        return 0;
    const auto& entities = Schema::instance().entities();
    // The first byte modulo the entity count picks the entity; with 12 entities, for example, 'A'
    // (65) gives index 5.
    const EntityDef& entity = entities[data[0] % entities.size()];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    World& w = world();
    size_t inSql = 0;
    // Only the SQL side may refuse: a QueryError from parsing or from the saved count ends the run
    // as a refusal, while any other exception escapes and counts as a finding.
    try {
        FetchRequest request(entity.name, Predicate::parse(text));
        inSql = w.saved->count(request);
    } catch (const QueryError&) {
        return 0;
    }
    // Parsed again for the in-memory side outside the try, so a text the SQL side accepted but
    // this side refuses escapes as a finding.
    FetchRequest request(entity.name, Predicate::parse(text));
    const size_t inMemory = w.unsaved->count(request);
    if (inSql != inMemory) {
        std::fprintf(stderr, "%s where %s: %zu in SQL, %zu in memory\n", entity.name.c_str(), text.c_str(), inSql, inMemory);
        std::abort();
    }
    return 0;
}
