// The journeys' program: its own X server (Xvfb) on a free display, the application's platform
// set to it, then the tests.
#include "app_launch.h"
#include "qml_plugins.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t xserver = 0;

void stopServer()
{
    if (xserver > 0) {
        kill(xserver, SIGTERM);
        waitpid(xserver, nullptr, 0);
        xserver = 0;
    }
}

// Starts Xvfb on the first free display (it names it through -displayfd); false when it cannot.
bool startServer(const char* screen)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    xserver = fork();
    if (xserver == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = 0, got = 0;
    while (got < static_cast<ssize_t>(sizeof buf) - 1 && (n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0) {
        got += n;
        if (std::memchr(buf, '\n', static_cast<size_t>(got)))
            break;
    }
    close(fds[0]);
    if (got <= 0)
        return false;
    std::string display = ":" + std::string(buf, std::strcspn(buf, "\n"));
    setenv("DISPLAY", display.c_str(), 1);
    std::atexit(stopServer);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bool listing = false;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
        if (std::strncmp(argv[i], "--gtest_filter=", 15) == 0)
            filter = argv[i] + 15;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (listing)
        return RUN_ALL_TESTS();

    // Journeys of a German desktop and of a doubled scale factor name so in their suite; both
    // must be set before the application object exists.
    setenv("LC_ALL", filter.find("German") != std::string::npos ? "de_DE.UTF-8" : "en_US.UTF-8", 1);
    setenv("TZ", "UTC", 0);
    const bool doubled = filter.find("Scale2") != std::string::npos;
    if (doubled)
        setenv("QT_SCALE_FACTOR", "2", 1);
    // A desktop of 1400 x 900, as a laptop's.
    if (!startServer("1400x900x24")) {
        std::fprintf(stderr, "Xvfb could not be started (scripts/setup.sh installs it)\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("ZORV_HOME");
    QGuiApplication app(argc, argv);
    zorv::AppLaunch::prepareApplication();
    int status = RUN_ALL_TESTS();
    stopServer();
    return status;
}
