/*
 * Tests the account side of the service over HTTP: the sign-in page and its form cookie, session
 * cookies and sign-out, limits on failed sign-ins, origin and form-token checks, and remote
 * settings. Most tests use ServiceTest helpers that post forms and carry the signed-in cookies
 * alice_ and bob_. ProxiedServiceTest makes the server trust a proxy on loopback, so the client
 * address comes from X-Forwarded-For. The last test drives the account store directly on a SQLite
 * file in a temporary directory.
 */
#include "service_test_support.h"

namespace zorv::service::test {
namespace {

TEST_P(ServiceTest, SignInPageShowsAFormAndThenTheSignedInAddress)
{
    // No cookie is sent, so the page must show the form and no signed-in address; the appid is
    // echoed into the form as a value.
    auto page = get("/mobile?lang=en&appid=zorviphonestudent", "");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.raw.find("<form method=\"post\" action=\"/mobile/login\""), std::string::npos);
    EXPECT_NE(page.raw.find("name=\"csrf_token\""), std::string::npos);
    std::string formCookie = httplib::detail::get_header_value(page.headers, "Set-Cookie", 0, "");
    // rfind from position 0 checks that the header starts with the cookie name.
    EXPECT_EQ(formCookie.rfind("zorv_signin=", 0), 0u) << formCookie;
    // The form cookie is limited to the sign-in path and lives 1800 seconds.
    for (const char* attribute : {"HttpOnly", "SameSite=Lax", "Path=/mobile", "Max-Age=1800"})
        EXPECT_NE(formCookie.find(attribute), std::string::npos) << attribute;
    EXPECT_NE(page.raw.find("value=\"zorviphonestudent\""), std::string::npos);
    EXPECT_EQ(page.raw.find("logged_in_person_email"), std::string::npos);

    // signIn fills r with the final answer; a status of 0 would mean no answer arrived.
    Answer r;
    std::string cookie = signIn(kAlice, kPassword, &r);
    ASSERT_NE(r.status, 0);
    std::string sessionCookie = httplib::detail::get_header_value(r.headers, "Set-Cookie", 0, "");
    EXPECT_EQ(sessionCookie.rfind("zorv_session=", 0), 0u) << sessionCookie;
    for (const char* attribute : {"HttpOnly", "SameSite=Lax", "Path=/"})
        EXPECT_NE(sessionCookie.find(attribute), std::string::npos) << attribute;
    EXPECT_EQ(sessionCookie.find("Secure"), std::string::npos); // plain HTTP here
    // The form's cookie has served its purpose.
    EXPECT_EQ(setCookie(r.headers, "zorv_signin"), "zorv_signin=");
    EXPECT_EQ(cookie.size(), std::string("zorv_session=").size() + 64); // 256 random bits
    EXPECT_NE(r.raw.find("<span id=\"logged_in_person_email\">alice@example.org</span>"), std::string::npos);

    auto again = get("/mobile?lang=en&appid=zorviphonestudent", cookie);
    EXPECT_NE(again.raw.find("id=\"logged_in_person_email\">alice@example.org<"), std::string::npos);
    // The session cookie alone is enough to use the API.
    EXPECT_EQ(post("/projects/list", {}, cookie).status, 200);

    // Signing out ends that session only.
    auto c = client();
    // The logout answer itself is not checked; its effect shows in the next two calls.
    c.Post("/mobile/logout", httplib::Headers {{"Cookie", cookie}}, "", "text/plain");
    EXPECT_EQ(post("/projects/list", {}, cookie).status, 401);
    // alice_ is a separate session of the same account, so it must still be accepted.
    EXPECT_EQ(post("/projects/list", {}, alice_).status, 200);
}

TEST_P(ServiceTest, FailedSignInsAreRefusedAndLimitedPerAddressAndAccount)
{
    struct Row {
        std::string email, password;
    };
    // A wrong password, an unknown account, empty fields, an empty password and markup in the
    // address all get the same redirect, so the answer does not say which part was wrong.
    for (const auto& row : std::vector<Row> {{kAlice, "wrong password"}, {"nobody@example.org", kPassword},
                                             {"", ""}, {kAlice, ""}, {"<script>@x", "x"}}) {
        Answer r;
        EXPECT_TRUE(signIn(row.email, row.password, &r).empty()) << row.email;
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(std::string(httplib::detail::get_header_value(r.headers, "Location", 0, "")).rfind("/mobile?failed=1", 0), 0u);
    }
    // Five wrong guesses at bob from this client reach the limit, so the sixth attempt is refused
    // with 429 even with the right password.
    for (int i = 0; i < 5; ++i)
        signIn(kBob, "guess " + std::to_string(i));
    Answer r;
    EXPECT_TRUE(signIn(kBob, kPassword, &r).empty());
    EXPECT_EQ(r.status, 429);
    // The limit is on guesses at this account from this address; others still sign in.
    EXPECT_FALSE(signIn(kAlice, kPassword).empty());
    // Existing sessions are untouched.
    EXPECT_EQ(post("/projects/list", {}, bob_).status, 200);
    // A restart does not reset the count.
    restartServer();
    // The refusal after restartServer shows the count outlasts the restart.
    EXPECT_TRUE(signIn(kBob, kPassword, &r).empty());
    EXPECT_EQ(r.status, 429);
}

class ProxiedServiceTest : public ServiceTest {
protected:
    // Only requests arriving from loopback are read as coming through the proxy, and the tests'
    // own client connects from there.
    void configure(ServerOptions& o) override { o.trustedProxy = "127.0.0.1"; }

    int signInFrom(const std::string& address, const std::string& password)
    {
        return postSignIn(kBob, password, {{"X-Forwarded-For", address}}).status;
    }
};

TEST_P(ProxiedServiceTest, GuessesFromOneClientDoNotLockTheOwnerOutElsewhere)
{
    // Six wrong guesses from one forwarded address, one more than the five that trigger the limit.
    for (int i = 0; i < 6; ++i)
        signInFrom("203.0.113.9", "guess " + std::to_string(i));
    EXPECT_EQ(signInFrom("203.0.113.9", kPassword), 429);
    // A client cannot escape its limit by claiming another address in front of the proxy's,
    // neither in the proxy's line nor in a line of its own before it.
    EXPECT_EQ(signInFrom("198.51.100.7, 203.0.113.9", kPassword), 429);
    // Two header lines are read as one list in order, so the address on the last line is taken as
    // the client's.
    EXPECT_EQ(postSignIn(kBob, kPassword, {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-For", "203.0.113.9"}}).status,
              429);
    // A different client address has its own count, so the owner still signs in from there.
    EXPECT_EQ(signInFrom("198.51.100.7", kPassword), 200);
}

// One address, however it is spelt, has five guesses from one client; text that is no address
// (broken UTF-8, a NUL) is a failed sign-in, not a fault of the service.
TEST_P(ServiceTest, SpellingsOfAnAddressShareItsGuessesAndBrokenAddressesAreNoFault)
{
    // The five spellings differ only in letter case and all count against one account from one
    // client, so five failures reach the limit.
    for (const std::string& email : {std::string("bob@example.org"), std::string("BOB@example.org"),
                                     std::string("Bob@Example.org"), std::string("bOb@example.ORG"),
                                     std::string("bob@EXAMPLE.org")})
        EXPECT_EQ(postSignIn(email, "guess").status, 303) << email;
    EXPECT_EQ(postSignIn("BoB@example.org", kPassword).status, 429);
    // The middle string is built with an explicit length of 17 so the NUL stays inside it instead
    // of ending the literal.
    for (const std::string& email : {std::string("b\xFF\xFEob@example.org"), std::string("bob\0@example.org", 17),
                                     std::string("bob@example.org\xC3")}) {
        auto a = postSignIn(email, "guess");
        // Only a refusal or a limit answer passes; a server error or a successful sign-in fails
        // the check.
        EXPECT_TRUE(a.status == 303 || a.status == 429) << a.status << " " << a.raw.substr(0, 200);
    }
}

TEST_P(ServiceTest, SignInFormIsRefusedFromAnotherSiteOrWithoutItsToken)
{
    // Two forms give two independent cookie and token pairs for the rows to mix.
    auto form = signInForm();
    auto other = signInForm();
    ASSERT_FALSE(form.cookie.empty());
    ASSERT_FALSE(form.token.empty());
    ASSERT_NE(form.token, other.token);
    std::string host = "127.0.0.1:" + std::to_string(server_->port());
    // Keeps the cookie up to its first '-' and replaces the number after it with one less; a value
    // ending in -1700 becomes -1699, which the row expects to be refused.
    auto dash = form.cookie.find('-');
    std::string altered = form.cookie.substr(0, dash + 1) + std::to_string(std::stoll(form.cookie.substr(dash + 1)) - 1);
    struct Row {
        std::string what, origin, cookie, token;
        int status;
    };
    // The last row uses the second form's pair with no Origin header, so cookie and token decide
    // on their own.
    const std::vector<Row> rows = {
        {"another site's page", "https://evil.example", form.cookie, form.token, 403},
        {"no token, no cookie", "", "", "", 403},
        {"cookie without token", "", form.cookie, "", 403},
        {"token without cookie", "", "", form.token, 403},
        {"another form's token", "", form.cookie, other.token, 403},
        {"token with another form's cookie", "", other.cookie, form.token, 403},
        {"cookie with an altered expiry", "", altered, form.token, 403},
        // The page's own form, also when a TLS proxy stands in front.
        {"own page", "http://" + host, form.cookie, form.token, 200},
        {"own page behind TLS", "https://" + host, form.cookie, form.token, 200},
        {"no Origin header", "", other.cookie, other.token, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        httplib::Headers h;
        // An empty string in a row means the header or field is left out, not sent empty.
        if (!row.origin.empty())
            h.emplace("Origin", row.origin);
        if (!row.cookie.empty())
            h.emplace("Cookie", row.cookie);
        httplib::Params p {{"email", kAlice}, {"password", kPassword}, {"lang", "en"}};
        if (!row.token.empty())
            p.emplace("csrf_token", row.token);
        auto c = client();
        auto r = toAnswer(c.Post("/mobile/login", h, p));
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(r.status, row.status);
        std::string session = setCookie(r.headers, "zorv_session");
        // A session cookie must be set exactly when the sign-in is accepted.
        EXPECT_EQ(session.empty(), row.status != 200);
        if (row.status == 403) {
            EXPECT_EQ(r.raw.find("logged_in_person_email"), std::string::npos);
        }
    }
}

TEST_P(ServiceTest, RemoteSettingsCarryIdentityTokenInfosAndAccountSettings)
{
    auto first = post("/settings/get", {{"current_device_timezone", "Europe/Berlin"}, {"lang", "en"}}, alice_);
    ASSERT_EQ(first.body["status"], "OK") << first.raw;
    std::string token = first.body["identity_token"];
    // infos is missing while there is neither a notice nor a resync request.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_FALSE(first.body.contains("infos"));
    EXPECT_EQ(first.body["weekend_days"], (json {5, 6}));
    EXPECT_NE(post("/settings/get", {}, bob_).body["identity_token"], token);

    auto& accounts = server_->accounts();
    // Settings are stored as text and returned typed: 7.5 as a number, true as a boolean, 4,5 as
    // an array.
    accounts.setSetting(kAlice, "daily_work_hours", "7.5");
    accounts.setSetting(kAlice, "mileage_unit", "mi");
    accounts.setSetting(kAlice, "display_time_as_number", "true");
    accounts.setSetting(kAlice, "weekend_days", "4,5");
    // A value that does not parse for its setting and an unknown setting name both throw, and the
    // stored values stay as set above.
    EXPECT_THROW(accounts.setSetting(kAlice, "daily_work_hours", "many"), AccountError);
    EXPECT_THROW(accounts.setSetting(kAlice, "favourite_colour", "red"), AccountError);
    accounts.setNotice("", "Maintenance tonight", "info", "https://example.org/news", "7");
    accounts.requestResync(kAlice);

    auto second = post("/settings/get", {}, alice_);
    EXPECT_EQ(second.body["identity_token"], token);
    // Checked in the raw text so the value must be written as the number 7.5, not as a string.
    EXPECT_NE(second.raw.find("\"daily_work_hours\":7.5"), std::string::npos) << second.raw;
    EXPECT_EQ(second.body["mileage_unit"], "mi");
    EXPECT_EQ(second.body["display_time_as_number"], true);
    EXPECT_EQ(second.body["weekend_days"], (json {4, 5}));
    EXPECT_EQ(second.body["infos"]["notification"], "Maintenance tonight");
    EXPECT_EQ(second.body["infos"]["notification_type"], "info");
    EXPECT_EQ(second.body["infos"]["resync"], true);
    // A resync is asked for once; the notice stays until cleared.
    auto third = post("/settings/get", {}, alice_);
    EXPECT_FALSE(third.body["infos"].contains("resync"));
    accounts.clearNotice("");
    EXPECT_FALSE(post("/settings/get", {}, alice_).body.contains("infos"));
    // An unknown request field is refused with 400, unlike the time zone field sent on the first
    // call.
    EXPECT_EQ(post("/settings/get", {{"colour", "red"}}, alice_).status, 400);

    // Resetting the data empties the account and changes its identity.
    create("projects", {{"name", "Gone soon"}}, alice_);
    // resetData removes the project created just before and gives the account a new identity
    // token.
    accounts.resetData(kAlice);
    EXPECT_NE(post("/settings/get", {}, alice_).body["identity_token"], token);
    EXPECT_TRUE(list("projects", alice_)["projects"].empty());
}

TEST(AccountStore, PasswordsAreStoredAsArgon2idWithOwaspCostAndAccountsManaged)
{
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/zorv-accounts-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    {
        // The database is closed at the end of this scope, before the directory is removed.
        SqliteDb db((dir / "db.sqlite").string());
        createSchema(db);
        Accounts accounts(db);
        accounts.add("carol@example.org", "a long passphrase");
        Stmt q(db, "SELECT password_hash FROM accounts");
        ASSERT_TRUE(q.step());
        std::string hash = q.text(0);
        // The stored hash starts with its algorithm and cost parameters and must not contain the
        // passphrase as text.
        EXPECT_EQ(hash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hash;
        EXPECT_EQ(hash.find("a long passphrase"), std::string::npos);

        // The address matches whatever its letter case, while the passphrase must match exactly.
        EXPECT_TRUE(accounts.authenticate("CAROL@example.org", "a long passphrase"));
        EXPECT_FALSE(accounts.authenticate("carol@example.org", "a long passphrasE"));
        // A duplicate address, text that is no address and a passphrase that is too short all
        // throw.
        EXPECT_THROW(accounts.add("carol@example.org", "another passphrase"), AccountError);
        EXPECT_THROW(accounts.add("not an address", "another passphrase"), AccountError);
        EXPECT_THROW(accounts.add("dave@example.org", "short"), AccountError);

        auto carol = accounts.find("carol@example.org");
        std::string session = accounts.createSession(carol->id, 3600);
        EXPECT_TRUE(accounts.sessionAccount(session));
        // Setting a new password ends the account's existing sessions.
        accounts.setPassword("carol@example.org", "a new passphrase", HashCost::weakForTests());
        EXPECT_FALSE(accounts.sessionAccount(session));
        EXPECT_TRUE(accounts.authenticate("carol@example.org", "a new passphrase"));
        // An unknown token and a session created with a negative lifetime, so already expired,
        // both find no account.
        EXPECT_FALSE(accounts.sessionAccount(std::string(64, '0')));
        EXPECT_FALSE(accounts.sessionAccount(accounts.createSession(carol->id, -1)));

        accounts.remove("carol@example.org");
        EXPECT_TRUE(accounts.list().empty());
        // Removing an account that no longer exists throws.
        EXPECT_THROW(accounts.remove("carol@example.org"), AccountError);
    }
    std::filesystem::remove_all(dir);
}

// Runs each ProxiedServiceTest once for every store serviceStores() returns, named by storeName.
INSTANTIATE_TEST_SUITE_P(Service, ProxiedServiceTest, ::testing::ValuesIn(serviceStores()), storeName);

} // namespace
} // namespace zorv::service::test
