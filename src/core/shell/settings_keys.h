/*
 * Names every key the settings store holds, as string_view constants whose text is the key written
 * in the settings file. Besides the single keys it builds lists from them: SyncDateKeys holds one
 * sync-date key per entity list, StoreResetKeys the keys a store reset removes together with those
 * sync dates, and AllKeys every constant including the sync dates. ExportSwitchesDefaultingToTrue
 * names the export switches registered as true at start-up. A new key is named once here and then
 * added to AllKeys by hand, and to StoreResetKeys as well if a reset must drop it.
 */
#pragma once

#include <array>
#include <string_view>

// Every key kept in the settings store.
namespace zorv::settings_keys {

// The user's own values on this device.
inline constexpr std::string_view LocalDailyWorkHours = "local_daily_work_hours";
// None of the Local keys is in StoreResetKeys, so they outlive a store reset. The quoted text, not
// the constant's name, is what the file holds: changing it leaves values stored under the old text
// unread.
inline constexpr std::string_view LocalBaseCurrency = "local_base_currency";
inline constexpr std::string_view LocalDisplayTimeAsNumber = "local_display_time_as_number";
inline constexpr std::string_view LocalWeekendDays = "local_weekend_days";
inline constexpr std::string_view LocalMileageUnit = "local_mileage_unit";
inline constexpr std::string_view LocalMileageBaseRate = "local_mileage_base_rate";

// The account's values sent by the service.
inline constexpr std::string_view DailyWorkHours = "daily_work_hours";
// Every key in this group is in StoreResetKeys and is removed by a store reset. Only some have a
// Local counterpart above; the two rounding keys have none.
inline constexpr std::string_view BaseCurrency = "base_currency";
inline constexpr std::string_view DisplayTimeAsNumber = "display_time_as_number";
inline constexpr std::string_view WeekendDays = "weekend_days";
inline constexpr std::string_view MileageUnit = "mileage_unit";
inline constexpr std::string_view MileageBaseRate = "mileage_base_rate";
inline constexpr std::string_view TimeRoundingRule = "time_rounding_rule";
inline constexpr std::string_view TimeRoundingGranularity = "time_rounding_granularity";

// Account.
inline constexpr std::string_view Timezone = "timezone";
// Every account key in this group is listed in StoreResetKeys, so a store reset also forgets who
// is signed in.
inline constexpr std::string_view Username = "username";
inline constexpr std::string_view UserLoggedOut = "user_loged_out";
inline constexpr std::string_view Admin = "admin";
inline constexpr std::string_view RemoteIdentityToken = "remote_identity_token";
inline constexpr std::string_view URI = "URI";
inline constexpr std::string_view Domain = "domain";

// Synchronisation.
inline constexpr std::string_view FirstSyncQueueNeedsToBeBuilt = "firstSyncQueueNeedsToBeBuilt";
// The sync-date keys that follow are bare entity names, so no other key in the store may use one
// of those names.
inline constexpr std::string_view LastReloadDate = "last_reload_date";
// One sync date per list, under the entity name.
inline constexpr std::array<std::string_view, 13> SyncDateKeys = {
    "Task", "Project", "TimeEntry", "Expense", "LogEvent", "Client", "PersonCost",
    "TaxRate", "TeamMember", "Person", "VariableIncome", "FixedIncome", "AttachmentInfo",
};

// Migration and application state.
inline constexpr std::string_view DataModelVersion = "dataModelVersion";
// Of this group only DemoData is in StoreResetKeys; the versions, language, run counts, screen
// flags and tab choices survive a store reset.
inline constexpr std::string_view AppVersionNumber = "appVersionNumber";
inline constexpr std::string_view Language = "language";
inline constexpr std::string_view IntroScreenDisplayed = "introScreenDisplayed";
inline constexpr std::string_view DemoData = "demo_data";
inline constexpr std::string_view AppRunCount = "appRunCount";
inline constexpr std::string_view AppFirstRunDate = "appFirstRunDate";
inline constexpr std::string_view AppLastRunDate = "appLastRunDate";
inline constexpr std::string_view SuggestionScreenDisplayed = "suggestionScreenDisplayed";
inline constexpr std::string_view SuggestionScreenDisplayedAtRunCount = "suggestionScreenDisplayedAtRunCount";
inline constexpr std::string_view RateScreenDisplayed = "rateScreenDisplayed";
inline constexpr std::string_view RateScreenDisplayedAtRunCount = "rateScreenDisplayedAtRunCount";
inline constexpr std::string_view SelectedTab = "selected_tab";
inline constexpr std::string_view TabOrder = "tab_order";

// Running clock.
inline constexpr std::string_view RunningTimerTimeEntryKey = "runningTimerTimeEntryKey";
// Together with RunningTimerTimeEntryKey this is the whole state of RunningClock: the start moment
// as UTC timestamp text. Both keys are in StoreResetKeys, so a store reset stops the clock, and
// RunningClock::refresh re-reads them afterwards.
inline constexpr std::string_view RunningTimerStartDate = "runningTimerStartDate";

// Reminders.
inline constexpr std::string_view TimesheetReminderNotificationTime = "timesheetReminderNotificationTime";
// Both reminder times are in StoreResetKeys and are removed by a store reset.
inline constexpr std::string_view DueTaskNotificationTime = "dueTaskNotificationTime";

// Lists and charts.
inline constexpr std::string_view CurrentTasksSortOrder = "current_tasks_sort_order";
// None of the list and chart choices is in StoreResetKeys, so they survive a store reset.
inline constexpr std::string_view ProjectSortOrder = "project_sort_order";
inline constexpr std::string_view ChartTypeCriteria = "chart_type_criteria";
inline constexpr std::string_view ChartGroupCriteria = "chart_group_criteria";
inline constexpr std::string_view ChartTagCriteria = "chart_tag_criteria";
inline constexpr std::string_view ChartsPage = "charts_page";
inline constexpr std::string_view EntityChartTypeCriteria = "entity_chart_type_criteria";
inline constexpr std::string_view EntityChartTagCriteria = "entity_chart_tag_criteria";

// Export options.
inline constexpr std::string_view ExportColumns = "ExportColumns";
// No export key is in StoreResetKeys. Seven of the switches are in ExportSwitchesDefaultingToTrue;
// attachments, columns and the header and footer texts are not in that list.
inline constexpr std::string_view ExportIncludeDetails = "ExportIncludeDetails";
inline constexpr std::string_view ExportIncludeNonBillable = "ExportIncludeNonBillable";
inline constexpr std::string_view ExportIncludeFinancials = "ExportIncludeFinancials";
inline constexpr std::string_view ExportIncludeAttachments = "ExportIncludeAttachments";
inline constexpr std::string_view ExportIncludeTime = "ExportIncludeTime";
inline constexpr std::string_view ExportIncludeExpenses = "ExportIncludeExpenses";
inline constexpr std::string_view ExportIncludeMileage = "ExportIncludeMileage";
inline constexpr std::string_view ExportIncludeLogEntries = "ExportIncludeLogEntries";
inline constexpr std::string_view ExportHeaderText = "ExportHeaderText";
inline constexpr std::string_view ExportFooterText = "ExportFooterText";

// The export switches whose default (true) is registered at start-up; attachments default to false.
inline constexpr std::array<std::string_view, 7> ExportSwitchesDefaultingToTrue = {
    ExportIncludeDetails, ExportIncludeNonBillable, ExportIncludeFinancials, ExportIncludeTime,
    ExportIncludeExpenses, ExportIncludeMileage, ExportIncludeLogEntries,
};

// Every key above, sync dates included.
inline constexpr std::array AllKeys = {
    LocalDailyWorkHours, LocalBaseCurrency, LocalDisplayTimeAsNumber, LocalWeekendDays, LocalMileageUnit,
    LocalMileageBaseRate, DailyWorkHours, BaseCurrency, DisplayTimeAsNumber, WeekendDays, MileageUnit,
    MileageBaseRate, TimeRoundingRule, TimeRoundingGranularity, Timezone, Username, UserLoggedOut, Admin,
    RemoteIdentityToken, URI, Domain, FirstSyncQueueNeedsToBeBuilt, LastReloadDate,
    SyncDateKeys[0], SyncDateKeys[1], SyncDateKeys[2], SyncDateKeys[3], SyncDateKeys[4], SyncDateKeys[5],
    SyncDateKeys[6], SyncDateKeys[7], SyncDateKeys[8], SyncDateKeys[9], SyncDateKeys[10], SyncDateKeys[11],
    SyncDateKeys[12], DataModelVersion, AppVersionNumber, Language, IntroScreenDisplayed, DemoData,
    AppRunCount, AppFirstRunDate, AppLastRunDate, SuggestionScreenDisplayed, SuggestionScreenDisplayedAtRunCount,
    RateScreenDisplayed, RateScreenDisplayedAtRunCount, SelectedTab, TabOrder, RunningTimerTimeEntryKey,
    RunningTimerStartDate, TimesheetReminderNotificationTime, DueTaskNotificationTime, CurrentTasksSortOrder,
    ProjectSortOrder, ChartTypeCriteria, ChartGroupCriteria, ChartTagCriteria, ChartsPage,
    EntityChartTypeCriteria, EntityChartTagCriteria, ExportColumns, ExportIncludeDetails,
    ExportIncludeNonBillable, ExportIncludeFinancials, ExportIncludeAttachments, ExportIncludeTime,
    ExportIncludeExpenses, ExportIncludeMileage, ExportIncludeLogEntries, ExportHeaderText, ExportFooterText,
};

// What the store reset removes besides the sync dates (SyncDateKeys): the
// account and the service's values; the user's local values stay.
inline constexpr std::array<std::string_view, 20> StoreResetKeys = {
    DailyWorkHours, TimeRoundingRule, TimeRoundingGranularity, Timezone, BaseCurrency,
    DisplayTimeAsNumber, Username, Domain, URI, UserLoggedOut, RemoteIdentityToken,
    RunningTimerStartDate, RunningTimerTimeEntryKey, DueTaskNotificationTime,
    TimesheetReminderNotificationTime, Admin, WeekendDays, MileageBaseRate, MileageUnit, DemoData,
};

} // namespace zorv::settings_keys
