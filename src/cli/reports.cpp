/*
 * Checks every option of the "chart" and "report" commands before the store is touched, then hands
 * a filled command to the reports library and writes what it returns. Options splits the arguments
 * into valued options and flags. Helpers turn option texts into checked dates, enumeration values,
 * entity names and output paths, and throw UsageError with a readable message. runChart may render
 * a PNG through an offscreen GUI application and always prints the chart series as one JSON line.
 * runReport produces CSV, Excel or PDF bytes, flushes the settings, then writes the bytes to
 * standard output or to a file and prints that file's path.
 */
#include "cli.h"
#include "values.h"

#include "reports/chart_plot.h"
#include "reports/commands.h"
#include "shell/settings_store.h"
#include "store/context.h"

#include <QGuiApplication>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace zorv::cli {

namespace fs = std::filesystem;

namespace {

// The exact byte count is written, so a string holding NUL bytes is written whole.
void printLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// "--name VALUE" options and "--flag" switches of one command, each given at most once.
class Options {
public:
    // Each argument must be a known valued option or flag, and a valued option consumes the next
    // argument whatever it is. For example, {"--type", "time", "--tags"} gives values_ {--type:
    // time} and flags_ {--tags}. A trailing "--type" fails with "needs a value", and any unknown
    // word fails at once.
    Options(const std::vector<std::string>& args, const std::set<std::string>& valued, const std::set<std::string>& flags,
            const char* command)
    {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (valued.count(a)) {
                if (i + 1 >= args.size())
                    throw UsageError(a + " needs a value");
                // emplace reports false when the name is already stored, which catches a repeated
                // option.
                if (!values_.emplace(a, args[++i]).second)
                    throw UsageError(a + " is given twice");
            } else if (flags.count(a)) {
                if (!flags_.insert(a).second)
                    throw UsageError(a + " is given twice");
            } else {
                throw UsageError("unexpected argument " + inQuotes(a) + " of " + command + " (see zorv-cli --help)");
            }
        }
    }
    // Gives nullopt when the option was not given, so callers can tell absence from an empty
    // value.
    std::optional<std::string> value(const std::string& name) const
    {
        auto it = values_.find(name);
        return it == values_.end() ? std::nullopt : std::optional(it->second);
    }
    std::string required(const std::string& name) const
    {
        if (auto v = value(name))
            return *v;
        throw UsageError(name + " is required");
    }
    // Applies only to flags; a valued option is never in flags_.
    bool has(const std::string& name) const { return flags_.count(name) != 0; }
    // --NAME / --no-NAME; nothing when neither is given.
    std::optional<bool> toggle(const std::string& name) const
    {
        // For example, toggle("details") answers true for --details and false for --no-details;
        // given both, it throws.
        bool on = has("--" + name), off = has("--no-" + name);
        if (on && off)
            throw UsageError("--" + name + " and --no-" + name + " are both given");
        if (!on && !off)
            return std::nullopt;
        return on;
    }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
};

Instant day(const std::string& option, const std::string& text)
{
    // Only a text of exactly 10 characters reaches parseDate, so shorter or longer texts are
    // rejected without parsing.
    auto d = text.size() == 10 ? parseDate(text) : std::nullopt;
    if (!d)
        throw UsageError(option + " expects a date yyyy-MM-dd, got " + inQuotes(text));
    return d->seconds;
}

int choice(const std::string& option, const std::string& text, const std::map<std::string, int>& names)
{
    // On a miss, the message lists the known names in the map's sorted key order, for example
    // "bars, pie".
    if (auto it = names.find(text); it != names.end())
        return it->second;
    std::string known;
    for (const auto& [name, value] : names)
        known += (known.empty() ? "" : ", ") + name;
    throw UsageError(option + " must be one of " + known + ", got " + inQuotes(text));
}

// The entity name in an object URI ("x-coredata://STORE/Entity/pN").
std::string uriEntity(const std::string& uri)
{
    auto slash = uri.rfind('/');
    // Another scheme gives an empty name, which matches no entity.
    if (uri.rfind("x-coredata://", 0) != 0 || slash == std::string::npos)
        return {};
    auto before = uri.rfind('/', slash - 1);
    return before == std::string::npos || before < 13 ? std::string() : uri.substr(before + 1, slash - before - 1);
}

// The output must be a file in a writable folder, a device or a pipe before anything is produced.
fs::path outputPath(const std::string& option, const std::string& text)
{
    if (text.empty())
        throw UsageError(option + " needs a file name");
    // Relative names are made absolute and normalized, so the path returned, checked and later
    // printed is the full one.
    fs::path path = fs::absolute(text).lexically_normal();
    const reports::OutputTarget target = reports::outputTarget(path);
    // A Stream target (a device or pipe) is returned without any folder check; folders, dangling
    // links and other kinds are refused.
    switch (target.kind) {
    case reports::OutputTarget::Kind::Stream:
        return path;
    case reports::OutputTarget::Kind::Folder:
        throw UsageError("cannot write " + inQuotes(text) + ": it is a folder");
    case reports::OutputTarget::Kind::DanglingLink:
        throw UsageError("cannot write " + inQuotes(text) + ": it is a link to nothing");
    case reports::OutputTarget::Kind::Unsupported:
        throw UsageError("cannot write " + inQuotes(text) + ": it is neither a file, a device nor a pipe");
    case reports::OutputTarget::Kind::File:
        break;
    }
    // The folder check uses the path the target reports, while the normalized path is what is
    // returned.
    fs::path folder = target.path.parent_path();
    std::error_code ec;
    // The error_code overload keeps is_directory from throwing, and access tests write permission
    // for the process's real user.
    if (!fs::is_directory(folder, ec) || ::access(folder.c_str(), W_OK) != 0)
        throw UsageError("cannot write " + inQuotes(text) + ": the folder " + inQuotes(folder.string()) +
                         " is missing or not writable");
    return path;
}

// Qt draws text only with a GUI application; nothing is shown, so no display is needed.
std::unique_ptr<QGuiApplication> guiApplication()
{
    // With an application already present, nothing is created and the caller's pointer stays
    // empty, so only an application made here is destroyed.
    if (QCoreApplication::instance())
        return nullptr;
    // A platform the user already chose is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps argc and argv for the application's whole lifetime, so they are static rather than
    // locals of this function.
    static int argc = 1;
    static char name[] = "zorv-cli";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QGuiApplication>(argc, argv);
}

} // namespace

int runChart(const Invocation& inv)
{
    // --type, --group, --step, --from and --to are required below, and --tags is the only flag.
    Options o(inv.args, {"--type", "--group", "--step", "--from", "--to", "--entity", "--filter", "--png", "--size", "--kind"},
              {"--tags"}, "chart");
    reports::ChartCommand c;
    c.storePath = storeFile(inv).string();
    c.type = choice("--type", o.required("--type"),
                    {{"time", reports::TypeTime}, {"money", reports::TypeMoney},
                     {"time-and-money", reports::TypeTimeAndMoney}, {"income", reports::TypeIncome}});
    c.group = choice("--group", o.required("--group"),
                     {{"course", reports::GroupCourse}, {"client", reports::GroupClient}, {"task", reports::GroupTask},
                      {"billability", reports::GroupBillability}});
    c.tags = o.has("--tags");
    // stepNamed gives nullopt for an unknown name, and the message then quotes the text given.
    auto step = reports::stepNamed(o.required("--step"));
    if (!step)
        throw UsageError("--step must be one of day, week, month, quarter, year, got " + inQuotes(*o.value("--step")));
    c.step = *step;
    c.from = day("--from", o.required("--from"));
    c.to = day("--to", o.required("--to"));
    // Equal dates are accepted and cover a single day.
    if (c.from > c.to)
        throw UsageError("--from " + *o.value("--from") + " is after --to " + *o.value("--to"));
    static const std::map<std::string, int> filters{{"course", reports::FilterCourse}, {"client", reports::FilterClient},
                                                    {"task", reports::FilterTask}, {"tag", reports::FilterTag}};
    // Maps each filter to the entity name that its URI must carry.
    static const std::map<int, std::string> filterEntities{{reports::FilterCourse, "Project"}, {reports::FilterClient, "Client"},
                                                           {reports::FilterTask, "Task"}, {reports::FilterTag, "Tag"}};
    // Either option alone triggers the other's "is required" error, so the two are given together
    // or not at all.
    if (o.value("--entity") || o.value("--filter")) {
        c.entityURI = o.required("--entity");
        c.filter = choice("--filter", o.required("--filter"), filters);
        // For example, --filter client needs a URI like ".../Client/p4", and a Project URI is
        // refused.
        if (uriEntity(*c.entityURI) != filterEntities.at(*c.filter))
            throw UsageError("--entity " + inQuotes(*c.entityURI) + " is not a " + filterEntities.at(*c.filter) + " record");
    }

    std::optional<fs::path> png;
    reports::ChartPlotOptions plot;
    QSize size(640, 480);
    if (auto file = o.value("--png")) {
        png = outputPath("--png", *file);
        // choice answers 1 for "pie" and 0 for "bars"; without --kind, plot.kind keeps its
        // default.
        if (auto kind = o.value("--kind"))
            plot.kind = choice("--kind", *kind, {{"bars", 0}, {"pie", 1}}) ? reports::ChartPlotOptions::Kind::Pie
                                                                            : reports::ChartPlotOptions::Kind::Bars;
        if (auto text = o.value("--size")) {
            int w = 0, h = 0;
            // For example, "800x600" splits at the first 'x' into 800 and 600. "800x" fails on the
            // empty height, "0x10" fails the v > 0 test, and "800x600x2" fails because "600x2" is
            // not fully consumed.
            auto x = text->find('x');
            auto parse = [](std::string_view t, int& v) {
                auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                return !t.empty() && ec == std::errc() && p == t.data() + t.size() && v > 0 && v <= 10000;
            };
            if (x == std::string::npos || !parse(std::string_view(*text).substr(0, x), w) ||
                !parse(std::string_view(*text).substr(x + 1), h))
                throw UsageError("--size expects WxH in pixels (at most 10000 each), got " + inQuotes(*text));
            size = QSize(w, h);
        }
    } else if (o.value("--size") || o.value("--kind")) {
        throw UsageError("--size and --kind describe the picture of --png");
    }

    // The store file must exist before any context is opened on it.
    if (!fs::exists(c.storePath))
        throw UsageError("no store at " + c.storePath);
    // Priced hours read the cost rates and incomes through the lookups of the main context.
    std::shared_ptr<ObjectContext> context;
    // Only these two types open the main context; the other types just configure the display.
    if (c.type == reports::TypeTimeAndMoney || c.type == reports::TypeIncome)
        context = openMainContext(inv);
    else
        configureDisplay(inv);
    reports::ChartSeries series;
    // Both exception kinds from the library leave as UsageError with the library's message.
    try {
        series = reports::chartSeries(c);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    } catch (const std::runtime_error& e) {
        throw UsageError(e.what());
    }
    // The library logs a failed query and leaves the table out.
    if (!series.valuesByDate)
        throw UsageError("cannot read the chart's figures from " + c.storePath);

    // The picture is written before the JSON line, so if writing it fails, Failure is thrown and
    // nothing is printed.
    if (png) {
        // app stays alive until the end of this block, which covers rendering.
        auto app = guiApplication();
        plot.typeCriteria = c.type;
        plot.groupCriteria = c.group;
        plot.step = c.step;
        const std::string bytes = reports::chartPngBytes(series, plot, size);
        // An empty byte string from the renderer counts as a failure, just like a failed write.
        if (bytes.empty() || !reports::ExportHelper::exportData(bytes, *png))
            throw Failure("cannot write the picture " + inQuotes(png->string()));
    }
    // Indent -1 gives one compact line, and the replace handler puts replacement characters in
    // place of invalid UTF-8 instead of throwing.
    printLine(reports::seriesToJson(series).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return ExitOk;
}

int runReport(const Invocation& inv)
{
    // Each toggle yields a --NAME flag and a --no-NAME flag, which toggle() reads below.
    static const std::vector<std::string> toggles{"details", "time", "expenses", "mileage", "events", "financials",
                                                  "non-billable", "attachments"};
    std::set<std::string> flags;
    for (const auto& t : toggles) {
        flags.insert("--" + t);
        flags.insert("--no-" + t);
    }
    Options o(inv.args, {"--format", "--from", "--to", "--entity", "--columns", "--header", "--footer", "-o"}, flags,
              "report");
    reports::ReportCommand c;
    static const std::map<std::string, int> formats{
        {"csv", reports::FormatCSV}, {"xls", reports::FormatExcel}, {"pdf", reports::FormatPDF}};
    const std::string formatName = o.required("--format");
    c.format = choice("--format", formatName, formats);
    // Unlike chart, both dates are optional here; the order check applies only when both are
    // given.
    if (auto from = o.value("--from"))
        c.from = day("--from", *from);
    if (auto to = o.value("--to"))
        c.to = day("--to", *to);
    if (c.from && c.to && *c.from > *c.to)
        throw UsageError("--from " + *o.value("--from") + " is after --to " + *o.value("--to"));
    c.entityURI = o.value("--entity");
    // For example, "0,3,3" gives the set {0, 3}, with duplicates merged. "1,,2" and a trailing
    // comma both fail on an empty part, and each number must lie in 0 to ColumnCount - 1.
    if (auto text = o.value("--columns")) {
        std::set<int> columns;
        size_t start = 0;
        while (true) {
            size_t comma = text->find(',', start);
            std::string part = text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            int n = -1;
            auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
            if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n < 0 || n >= reports::ColumnCount)
                throw UsageError("--columns: unknown column " + inQuotes(part) + " (0 to " +
                                 std::to_string(reports::ColumnCount - 1) + ")");
            columns.insert(n);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        c.columns = std::move(columns);
    }
    // A toggle given neither way stays empty in the command.
    c.details = o.toggle("details");
    c.time = o.toggle("time");
    c.expenses = o.toggle("expenses");
    c.mileage = o.toggle("mileage");
    c.events = o.toggle("events");
    c.financials = o.toggle("financials");
    c.nonBillable = o.toggle("non-billable");
    c.attachments = o.toggle("attachments");
    c.header = o.value("--header");
    c.footer = o.value("--footer");
    // -o is required; "-" means standard output, and any other text must pass outputPath.
    const std::string target = o.required("-o");
    std::optional<fs::path> path;
    if (target != "-")
        path = outputPath("-o", target);

    auto context = openMainContext(inv);
    if (c.entityURI) {
        // The entity must exist and be a Project, Client, Task or Tag; a missing record gives an
        // empty kind and the same error.
        RecordPtr entity = context->existingObjectWithURI(*c.entityURI);
        const std::string kind = entity ? entity->entityName() : "";
        if (kind != "Project" && kind != "Client" && kind != "Task" && kind != "Tag")
            throw UsageError("--entity: no course, client, task or tag at " + inQuotes(*c.entityURI));
    }
    // Only PDF output needs a GUI application.
    auto app = c.format == reports::FormatPDF ? guiApplication() : nullptr;
    reports::ExportHelper helper;
    std::string bytes;
    try {
        bytes = reports::reportBytes(c, *context, helper);
    } catch (const std::invalid_argument& e) {
        // Everything else the library checks was checked above.
        throw UsageError(e.what());
    }
    // Settings are flushed before any output is written, so a settings failure leaves no report
    // behind.
    if (!SettingsStore::shared().flush())
        throw Failure("cannot write the settings file " + settingsFile(inv).string() + ": " + SettingsStore::shared().lastError());
    if (!path) {
        // Written raw with no newline added, because the bytes may be binary.
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return ExitOk;
    }
    if (!reports::ExportHelper::exportData(bytes, *path))
        throw Failure("cannot write " + inQuotes(path->string()));
    // On success the absolute file path is printed.
    printLine(path->string());
    return ExitOk;
}

} // namespace zorv::cli
