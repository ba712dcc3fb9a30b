#include "fake_service.h"
#include "service_fixture.h"

#include <fstream>

using namespace zorv;
using namespace zorv::test;

namespace {

class CookieScopeTest : public ServiceFixture {};

bool sentCookie(const std::string& request) { return request.find("\r\nCookie:") != std::string::npos || request.find("\r\ncookie:") != std::string::npos; }

} // namespace

// The sign-in is a credential of the service named by "URI": another program, even on the same
// machine, neither receives it nor leaves cookies of its own in the jar.
TEST_F(CookieScopeTest, TheSessionGoesOnlyToTheServiceNamedByURI)
{
    const std::string file = HttpClient::cookieFileBeside(path);
    FakeService other;
    other.script(FakeService::http(200, "{}", "Set-Cookie: planted=1; Max-Age=3600; Path=/\r\n"));
    {
        HttpClient client(file);
        ASSERT_TRUE(signIn(client));
        auto request = std::make_shared<ServiceRequest>();
        request->url = other.base() + "/projects/list";
        request->body = "&lang=en";
        EXPECT_EQ(send(client, request).status, 200);
        ASSERT_EQ(other.requests().size(), 1u);
        EXPECT_FALSE(sentCookie(other.requests().front())) << other.requests().front();
        EXPECT_TRUE(client.cookieNamesFor(other.base() + "/").empty());
        EXPECT_FALSE(client.cookieNamesFor(base + "/projects/list").empty());
    }
    // A cookie of another address in the file (written by hand, or left from an earlier "URI")
    // is not handed out either.
    {
        std::ofstream out(file, std::ios::app);
        out << "stale=1; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=127.0.0.1; path=/\n";
    }
    HttpClient later(file);
    auto request = std::make_shared<ServiceRequest>();
    request->url = other.base() + "/";
    send(later, request);
    ASSERT_EQ(other.requests().size(), 2u);
    EXPECT_FALSE(sentCookie(other.requests().back())) << other.requests().back();
}
