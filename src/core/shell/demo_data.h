#pragma once

#include "format/datetime.h"
#include "shell/settings_store.h"
#include "store/context.h"

#include <functional>
#include <optional>
#include <string>

namespace zorv {

// The demonstration records a new installation opens with: 4 courses, 13 tasks, 8 tags, 411 time
// entries and 90 expenses over 20 weeks around the coming Monday, and a running clock on an entry
// of today. Every date follows today: two projects are due in the coming weeks. Entries carry the
// tags of their course and task.
class LoadDummyData {
public:
    static constexpr int CourseCount = 4;
    static constexpr int TaskCount = 13;
    static constexpr int TagCount = 8;
    static constexpr int TimeEntryCount = 411;
    static constexpr int ExpenseCount = 90;
    static constexpr int RecordCount = CourseCount + TaskCount + TagCount + TimeEntryCount + ExpenseCount;

    // Called after each record made: (records made, RecordCount).
    using Progress = std::function<void(int done, int total)>;

    struct Loaded {
        std::optional<std::string> error; // the save failed: nothing was written
        std::string runningEntryURI; // the entry of today, once saved
        ChangeList changes;          // what the save wrote, for merging into the main context
    };

    // Fills the context (a worker context over a freshly emptied store) and saves it in one
    // transaction. `today` is the local calendar day as a UTC date. Neither touches the settings.
    static Loaded loadDummyData(ObjectContext& context, Instant today, const Progress& progress = {});

    // The Monday on or after the day, minus 10 weeks: the first day of the first block.
    static Instant firstBlockStart(Instant today);

    // Demonstration texts, through the "dummy" string table.
    static std::string dummyText(const std::string& english);
};

// Demo mode: the store holds the demonstration data.
bool isInDemoMode(const SettingsStore& settings = SettingsStore::shared());

} // namespace zorv
