/*
 * Tests NetworkRequestFactory: how request addresses follow the URI setting, which request type
 * numbers exist, the fixed headers, and the switch from GET to POST. They also check how
 * parameters become an escaped body or multipart form fields, and what the request log shows. The
 * base address is cached once it is read. SetUp and TearDown therefore call forgetBaseAddress so
 * that each test reads the setting afresh, and TearDown also removes any translator a test
 * installed.
 */
#include "../store/store_fixture.h"

#include "format/model_formatters.h"
#include "shell/settings_keys.h"
#include "sync/request_factory.h"

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;
using F = NetworkRequestFactory;

namespace {

class RequestFactoryTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        F::forgetBaseAddress();
    }
    void TearDown() override
    {
        F::forgetBaseAddress();
        ModelFormatters::setTranslator(nullptr);
        StoreFixture::TearDown();
    }
};

} // namespace

TEST_F(RequestFactoryTest, AddressesFollowTheSettingReadOnce)
{
    // An empty setting falls back to BuiltInServiceAddress, and each request type appends its own
    // path to the base.
    SettingsStore::shared().set(settings_keys::URI, "");
    EXPECT_EQ(F::allocRequest(RequestTaskDelete)->url, std::string(F::BuiltInServiceAddress) + "/tasks/delete");
    // Forgetting the cached base makes the next request read the new setting.
    F::forgetBaseAddress();
    SettingsStore::shared().set(settings_keys::URI, "https://zorv.test");
    EXPECT_EQ(F::allocRequest(RequestPersonCostList)->url, "https://zorv.test/person_costs/list");
    // A change takes effect at the next start only.
    SettingsStore::shared().set(settings_keys::URI, "https://elsewhere.test");
    // The base cached by the previous request still applies, so the new setting is ignored.
    EXPECT_EQ(F::allocRequest(RequestAttachmentUploadURL)->url, "https://zorv.test/attachment_info/get_upload_url");

    // These type numbers, and negative ones, yield no request.
    for (int type : {29, 31, 53, 56, -1})
        EXPECT_EQ(F::allocRequest(type), nullptr) << type;
    int rows = 0;
    for (int type = 0; type < 60; ++type)
        rows += F::allocRequest(type) != nullptr;
    EXPECT_EQ(rows, 51); // 0-28, 30 and 32-52
}

TEST_F(RequestFactoryTest, FixedHeadersAndMethod)
{
    auto r = F::allocRequest(RequestAttachmentUploadURL);
    // Every request starts with a 60-second timeout and exactly two headers in this order.
    EXPECT_EQ(r->timeoutSeconds, 60);
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>("Accept", "application/json")));
    EXPECT_EQ(r->headers[1].first, "User-Agent");
    const std::string agent = r->headers[1].second;
    // Only the start, the application name and a space, and the end of the agent text are fixed;
    // the middle is not checked.
    EXPECT_EQ(agent.rfind("Zorv ", 0), 0u) << agent;
    EXPECT_EQ(agent.substr(agent.size() - 7), "; gzip)") << agent;
    // The method stays GET until parameters are set; even a call that adds nothing but lang
    // switches it to POST.
    EXPECT_EQ(r->method(), "GET");
    F::setRequestParameters(*r);
    EXPECT_EQ(r->method(), "POST");

    // A full URL is kept as given, query included, and marked multipart.
    auto upload = F::newRequestFormDataForFullURL("https://files.test/up?sig=1");
    EXPECT_TRUE(upload->multipart);
    EXPECT_EQ(upload->url, "https://files.test/up?sig=1");
    // Flags combine with `|`. Flag items come out as include_deleted, then key, then lang, and a
    // dictionary call adds its members with no lang. Form fields are not escaped, so the space in
    // "a b.jpg" stays.
    F::setFormDataRequestParameters(*upload, ParameterKey | ParameterIncludeDeleted, "k1");
    F::setFormDataRequestParameters(*upload, Json{{"file_name", "a b.jpg"}});
    EXPECT_EQ(upload->formFields, (std::vector<std::pair<std::string, std::string>>{
                                      {"include_deleted", "true"}, {"key", "k1"}, {"lang", "en"}, {"file_name", "a b.jpg"}}));
}

TEST_F(RequestFactoryTest, Bodies)
{
    // Each case builds on a fresh task-list request and compares the whole body. Every flag call
    // appends its items followed by its own lang item, while dictionary calls add none; members
    // come out sorted by key.
    const struct {
        const char* name;
        std::function<void(ServiceRequest&)> build;
        std::string body;
    } cases[] = {
        {"delete", [](ServiceRequest& r) { F::setRequestParameters(r, ParameterKey, "k1"); }, "&key=k1&lang=en"},
        {"list without sync date",
         [](ServiceRequest& r) {
             // The bare call adds only lang, and the include-deleted call adds its item followed
             // by a second lang.
             F::setRequestParameters(r);
             F::setRequestParameters(r, ParameterIncludeDeleted);
         },
         "&lang=en&include_deleted=true&lang=en"},
        {"list since a date",
         [](ServiceRequest& r) {
             F::setRequestParameters(r);
             // The space becomes %20 and the colons become %3A; only letters, digits and "-_.~"
             // stay as they are, and é is sent as its two UTF-8 bytes.
             F::setRequestParameters(r, ParameterModifiedSince, "2024-03-01 10:00:00");
             F::setRequestParameters(r, ParameterIncludeDeleted);
         },
         "&lang=en&modified_since=2024-03-01%2010%3A00%3A00&lang=en&include_deleted=true&lang=en"},
        {"settings", [](ServiceRequest& r) { F::setRequestParameters(r, ParameterCurrentDeviceTimezone, "Europe/Berlin"); },
         "&current_device_timezone=Europe%2FBerlin&lang=en"},
        {"dictionary", [](ServiceRequest& r) { F::setRequestParameters(r, Json{{"desc", "a b&c"}}); }, "&desc=a%20b%26c"},
        {"reserved and non-ASCII",
         [](ServiceRequest& r) { F::setRequestParameters(r, Json{{"name", ";/?:@&=$+{}<>,\"#%[]\\^`|é-_.~"}}); },
         "&name=%3B%2F%3F%3A%40%26%3D%24%2B%7B%7D%3C%3E%2C%22%23%25%5B%5D%5C%5E%60%7C%C3%A9-_.~"},
        {"values as text", [](ServiceRequest& r) { F::setRequestParameters(r, Json{{"hours", 1.5}, {"flag", true}, {"none", nullptr}}); },
         "&flag=true&hours=1.5&none="},
        // A key from the service cannot add items of its own.
        {"hostile key", [](ServiceRequest& r) { F::setRequestParameters(r, ParameterKey, "k1&include_deleted=true"); },
         "&key=k1%26include_deleted%3Dtrue&lang=en"},
    };
    for (const auto& c : cases) {
        auto r = F::allocRequest(RequestTaskList);
        c.build(*r);
        EXPECT_EQ(r->body, c.body) << c.name;
    }

    // The lang value is "en" passed through the translator, so mapping "en" to "de" changes every
    // later body.
    ModelFormatters::setTranslator([](const std::string& t) { return t == "en" ? std::string("de") : t; });
    auto r = F::allocRequest(RequestTaskDelete);
    F::setRequestParameters(*r, ParameterKey, "k1");
    EXPECT_EQ(r->body, "&key=k1&lang=de");
}

TEST_F(RequestFactoryTest, TheRequestLogNamesTheMembersAndKeepsTheRecordTextsOut)
{
    auto r = F::allocRequest(RequestTimeEntryUpdate);
    F::setRequestParameters(*r, ParameterKey, "k1");
    // The factory writes its log line to stderr, which is captured here.
    testing::internal::CaptureStderr();
    F::setRequestParameters(*r, Json {{"description", "Therapy session, private"}, {"notes", "diary"}, {"empty", ""}});
    const std::string log = testing::internal::GetCapturedStderr();
    // The log shows the URL, the method and the member names in body order: key and lang from the
    // first call, then the dictionary's keys sorted. No value appears, the key included.
    EXPECT_NE(log.find("Server call URL:" + r->url + " POST members:key,lang,description,empty,notes"), std::string::npos) << log;
    for (const char* secret : {"Therapy", "private", "diary", "k1"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}
