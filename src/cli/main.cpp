/*
 * Entry point of the command-line tool: it reads the leading options, takes the next word as the
 * command and the rest as its arguments, and dispatches through a fixed table to the matching
 * handler. Handlers signal problems by throwing; main turns each exception type into an exit code
 * and a one-line message on stderr. The sync queue is detached on the way out of run, and an
 * output error on stdout turns success into a failure code.
 */
#include "cli.h"

#include "store/database.h"
#include "store/predicate.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

using namespace zorv::cli;

// Help text printed for --help, -h and the help command; it documents the exit codes 2, 3 and 4
// and every command's arguments.
const char* const Usage =
    "usage: zorv-cli [--store DIR] COMMAND [ARGS]\n"
    "\n"
    "  init                          create or open DIR/zorv.sqlite and print its path\n"
    "  info                          store identifier, path and record counts as JSON\n"
    "  add ENTITY FIELD=VALUE...     create a record; prints its object URI\n"
    "  set URI FIELD=VALUE...        change a record\n"
    "  delete URI                    delete a record\n"
    "  show URI                      the record's display values as JSON\n"
    "  wire URI                      the record's change record as the service receives it\n"
    "  import ENTITY FILE            merge a list answer of the service (FILE - reads stdin);\n"
    "                                prints the counts of created, updated and deleted records\n"
    "  chart --type time|money|time-and-money|income --group course|client|task|billability [--tags]\n"
    "        --step day|week|month|quarter|year --from yyyy-MM-dd --to yyyy-MM-dd\n"
    "        [--entity URI --filter course|client|task|tag] [--png FILE [--size WxH] [--kind bars|pie]]\n"
    "                                the chart's series as JSON; --png also draws it\n"
    "  report --format csv|xls|pdf [--from yyyy-MM-dd] [--to yyyy-MM-dd] [--entity URI] [--columns N,N...]\n"
    "        [--[no-]details] [--[no-]time] [--[no-]expenses] [--[no-]mileage] [--[no-]events]\n"
    "        [--[no-]financials] [--[no-]non-billable] [--[no-]attachments] [--header TEXT] [--footer TEXT] -o FILE\n"
    "                                options not given come from the stored defaults, the chosen ones\n"
    "                                are stored back; -o - writes to stdout, else the path is printed\n"
    "  list ENTITY [--where PREDICATE] [--sort FIELD[:desc]]... [--offset N] [--limit N]\n"
    "                                records as JSON Lines\n"
    "  count ENTITY [--where PREDICATE]\n"
    "  settings [KEY [VALUE]]        show all settings, one, or set one (VALUE as JSON, else text)\n"
    "  demo load|remove|status       fill an empty store with the demonstration data, remove it\n"
    "                                (refused when the store holds your own records), or show the state\n"
    "  archive URI | unarchive URI   archive or unarchive a course\n"
    "  clock start --course URI [--task URI] [--desc TEXT]\n"
    "                                start the running clock on a new time entry of today\n"
    "  clock stop | clock status     stop it (the elapsed time goes into the entry's hours), or show it\n"
    "  notifications                 the planned reminders as JSON Lines (fire time, repeat, text, tab)\n"
    "\n"
    "  login URL EMAIL               sign in to the service at URL (password on stdin); from then on\n"
    "                                add, set, delete and archive queue their change for the service\n"
    "  sync                          send the queued changes in order, then pull the service's changes;\n"
    "                                exit 3 when an operation failed (it stays queued), 4 when the\n"
    "                                sign-in was lost\n"
    "  queue                         the queued operations as JSON Lines\n"
    "  queue retry N                 send a failed operation again at the next sync\n"
    "  queue revert N                undo an operation's local change and drop it\n"
    "  logout                        sign out: changes stay queued for the next login as the same user\n"
    "\n"
    "VALUE: text; numbers in C notation; true/false; dates yyyy-MM-dd or yyyy-MM-ddTHH:mm:ssZ (UTC);\n"
    "links as object URIs, to-many links as URI,URI; base64 for bytes; empty clears the field.\n"
    "FIELD may also be an edit value (preTaxAmount, taxRateForUpdate, quantityForUpdate, mileageRate,\n"
    "endValue, nameForUpdate, descForUpdate), applied in the order given. add, set and delete ask the\n"
    "entity's validator first; a refusal exits 2 with the error dictionary as JSON on stderr.\n"
    "DIR defaults to $ZORV_HOME, else the application data folder.\n";

// Returns the code it is given, so callers can write return fail(...) in a single step.
int fail(int code, const std::string& message)
{
    // Messages carry the user's text and the store's; a terminal gets one short, harmless line.
    std::fprintf(stderr, "zorv-cli: %s\n", printable(message, 360).c_str());
    return code;
}

int run(int argc, char** argv)
{
    Invocation inv;
    bool haveStore = false;
    int i = 1;
    // Only options placed before the command are read here; the first word not starting with a
    // dash ends the scan, so any later dash words go to the command. A lone dash is rejected as an
    // unknown option.
    for (; i < argc && std::strncmp(argv[i], "-", 1) == 0; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(Usage, stdout);
            return ExitOk;
        }
        if (opt == "--store" || opt.rfind("--store=", 0) == 0) {
            std::string dir;
            if (opt == "--store") {
                if (i + 1 >= argc)
                    throw UsageError("--store needs a folder");
                dir = argv[++i];
            } else {
                // Eight is the length of the "--store=" prefix, so "--store=/tmp/x" yields
                // "/tmp/x" and "--store=" yields an empty folder, which is rejected below.
                dir = opt.substr(8);
            }
            if (dir.empty())
                throw UsageError("--store needs a folder");
            inv.storeDir = dir;
            haveStore = true;
            continue;
        }
        throw UsageError("unknown option " + inQuotes(opt));
    }
    if (i >= argc)
        throw UsageError("no command given (see zorv-cli --help)");
    inv.command = argv[i++];
    for (; i < argc; ++i)
        inv.args.emplace_back(argv[i]);

    // Built once on the first call; each handler receives the whole invocation and returns its
    // exit code.
    static const std::map<std::string, int (*)(const Invocation&)> commands = {
        {"init", runInit}, {"info", runInfo}, {"add", runAdd}, {"set", runSet}, {"delete", runDelete},
        {"list", runList}, {"count", runCount}, {"settings", runSettings}, {"show", runShow}, {"wire", runWire},
        {"import", runImport}, {"chart", runChart}, {"report", runReport}, {"demo", runDemo},
        {"clock", runClock}, {"notifications", runNotifications},
        {"archive", runArchive},
        {"unarchive", runUnarchive}, {"login", runLogin}, {"logout", runLogout}, {"sync", runSync}, {"queue", runQueue},
    };
    // The help command is not in the table, so it is checked before the lookup would reject it.
    if (inv.command == "help") {
        std::fputs(Usage, stdout);
        return ExitOk;
    }
    auto it = commands.find(inv.command);
    if (it == commands.end())
        throw UsageError("unknown command " + inQuotes(inv.command) + " (see zorv-cli --help)");
    // The default folder is looked up only when a known command will actually run.
    if (!haveStore)
        inv.storeDir = defaultStoreDir();
    // The queue and its HTTP client go before the application object does, on every path.
    struct Detach {
        // The destructor runs both on normal return and while an exception from the handler
        // unwinds out of run.
        ~Detach() { detachSyncQueue(); }
    } detach;
    int code = it->second(inv);
    // Buffered output is flushed here so that a full disk or closed pipe is reported, replacing
    // the handler's own exit code with a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(ExitFailure, "cannot write the output");
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    // Set before anything else, because Qt derives its standard data and settings locations from
    // these names, including the application data folder used as the default store.
    QCoreApplication::setOrganizationName("zorv");
    QCoreApplication::setApplicationName("zorv");
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        return fail(ExitBadInput, e.what());
    } catch (const SignInError& e) {
        return fail(ExitSignInLost, e.what());
    } catch (const zorv::QueryError& e) {
        return fail(ExitBadInput, e.what());
    } catch (const Failure& e) {
        return fail(ExitFailure, e.what());
    } catch (const zorv::StoreError& e) {
        return fail(ExitFailure, e.what());
    } catch (const std::exception& e) {
        return fail(ExitFailure, std::string("internal error: ") + e.what());
    }
}
