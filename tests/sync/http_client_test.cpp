/*
 * Tests HttpClient against the fixture's service and against FakeService. Against the service, it
 * checks that cookies persist in an owner-only file beside the store, that form and multipart
 * fields arrive intact, and that a stopped service gives a transport error. It also checks that
 * compressed answers are unpacked, whether kept in memory or spooled to a file. FakeService
 * scripts answers the service would never send: damaged, truncated or padded gzip, an unrequested
 * encoding, and answers beyond the size limits. A failure must leave no answer body and no file
 * behind. gzipped builds the compressed bodies and parsed reads answers as JSON without throwing.
 */
#include "fake_service.h"
#include "service_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <zlib.h>

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;

namespace {

class HttpClientTest : public ServiceFixture {
protected:
    std::string cookieFile() const { return HttpClient::cookieFileBeside(path); }
};

// A body that is not JSON gives a discarded value instead of an exception.
Json parsed(const HttpAnswer& a) { return Json::parse(a.body, nullptr, false); }

// Adding 16 to window bits 15 makes zlib wrap the stream in a gzip header and trailer. The output
// is sized to deflateBound plus 32 bytes of margin, so a single Z_FINISH call writes the whole
// stream.
std::string gzipped(const std::string& text)
{
    z_stream z {};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer is trimmed to the bytes deflate actually wrote.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

TEST_F(HttpClientTest, SignInCookiesPersistBesideTheStoreForTheOwnerOnly)
{
    // The cookie file sits in the store's folder under a fixed name.
    EXPECT_EQ(cookieFile(), folder() + "/zorv.cookies");
    {
        HttpClient client(cookieFile());
        ASSERT_TRUE(signIn(client));
    }
    // The stat runs after the signed-in client has gone out of scope, so it sees what that client
    // left on disk.
    struct stat st {};
    ASSERT_EQ(::stat(cookieFile().c_str(), &st), 0);
    // The mask keeps only the permission bits; 0600 allows the owner to read and write and gives
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A client of a later run over the same file is still signed in; one without it is not.
    HttpClient later(cookieFile());
    auto list = NetworkRequestFactory::allocRequest(RequestProjectList);
    NetworkRequestFactory::setRequestParameters(*list, ParameterIncludeDeleted);
    HttpAnswer a = send(later, std::move(list));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(parsed(a).value("status", ""), "OK");

    // A client with no cookie file is refused with 401 for the same list.
    HttpClient stranger;
    auto other = NetworkRequestFactory::allocRequest(RequestProjectList);
    NetworkRequestFactory::setRequestParameters(*other);
    EXPECT_EQ(send(stranger, std::move(other)).status, 401);

    // Clearing through one client must reach the file: a fresh client over it finds no cookies for
    // the list address.
    later.clearCookies();
    HttpClient afterClear(cookieFile());
    EXPECT_TRUE(afterClear.cookieNamesFor(base + "/projects/list").empty());
}

TEST_F(HttpClientTest, FormBodiesReachTheServiceAndCompressedAnswersAreUnpacked)
{
    HttpClient client;
    ASSERT_TRUE(signIn(client));
    auto create = NetworkRequestFactory::allocRequest(RequestProjectCreate);
    NetworkRequestFactory::setRequestParameters(*create);
    // Characters that would otherwise split or end the form item.
    NetworkRequestFactory::setRequestParameters(*create, Json {{"name", "Maths & Physics = 100% +1"}});
    HttpAnswer a = send(client, std::move(create));
    ASSERT_EQ(a.status, 200) << a.body;
    Json j = parsed(a);
    EXPECT_EQ(j.value("status", ""), "OK") << a.body;
    EXPECT_EQ(j.value("name", ""), "Maths & Physics = 100% +1");

    // A list is large enough for the service to compress; it still reads as JSON.
    for (int i = 0; i < 40; ++i) {
        auto more = NetworkRequestFactory::allocRequest(RequestProjectCreate);
        NetworkRequestFactory::setRequestParameters(*more, Json {{"name", "Course " + std::to_string(i)}});
        ASSERT_EQ(send(client, std::move(more)).status, 200);
    }
    auto list = NetworkRequestFactory::allocRequest(RequestProjectList);
    NetworkRequestFactory::setRequestParameters(*list);
    HttpAnswer l = send(client, std::move(list));
    ASSERT_EQ(l.status, 200);
    EXPECT_EQ(parsed(l).value("projects", Json::array()).size(), 41u) << l.body.substr(0, 200);

    // Kept on disk as it arrives, the same answer; the file goes with the last copy of the answer.
    const std::string spool = folder() + "/spool";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(spool)));
    auto spooled = NetworkRequestFactory::allocRequest(RequestProjectList);
    NetworkRequestFactory::setRequestParameters(*spooled);
    // With bodyFolder set, the answer goes to a file in that folder and body stays empty.
    spooled->bodyFolder = spool;
    {
        HttpAnswer f = send(client, std::move(spooled));
        ASSERT_EQ(f.status, 200);
        ASSERT_TRUE(f.bodyFile);
        EXPECT_TRUE(f.body.empty());
        EXPECT_EQ(QFileInfo(f.bodyFile->fileName()).absolutePath(), QString::fromStdString(spool));
        // Exactly one file shows the answer was written once, not once per chunk.
        EXPECT_EQ(QDir(QString::fromStdString(spool)).entryList(QDir::Files).size(), 1);
        EXPECT_EQ(Json::parse(f.text(), nullptr, false).value("projects", Json::array()), parsed(l)["projects"]);
    }
    EXPECT_TRUE(QDir(QString::fromStdString(spool)).entryList(QDir::Files).isEmpty());
}

TEST_F(HttpClientTest, AnUnreachableServiceIsATransportError)
{
    HttpClient client;
    // Stopped only once it serves, so that the stop is not lost in its start-up.
    auto first = NetworkRequestFactory::allocRequest(RequestTaskList);
    NetworkRequestFactory::setRequestParameters(*first);
    // The 401 without a sign-in shows the service is up before it is stopped.
    ASSERT_EQ(send(client, std::move(first)).status, 401);
    server_->stop();
    // Joining the server thread makes the stop complete, so the next request finds nothing
    // listening.
    thread_.join();
    auto list = NetworkRequestFactory::allocRequest(RequestTaskList);
    NetworkRequestFactory::setRequestParameters(*list);
    HttpAnswer a = send(client, std::move(list));
    EXPECT_TRUE(a.failed());
    // A transport failure carries status 0, unlike any answer the service could give.
    EXPECT_EQ(a.status, 0);
}

TEST_F(HttpClientTest, MultipartFieldsReachTheService)
{
    HttpClient client;
    ASSERT_TRUE(signIn(client));
    auto ask = NetworkRequestFactory::allocRequest(RequestAttachmentUploadURL);
    Json address = parsed(send(client, std::move(ask)));
    ASSERT_TRUE(address.contains("url")) << address.dump();

    // The service names the first field it does not know, then the missing file: both only
    // readable from a multipart body it could take apart.
    struct Case {
        Json fields;
        std::string reason;
    };
    // Each case sends only form fields. The expected reason shows the service parsed the multipart
    // body: it reports the unknown member first and the missing file only when all fields are
    // known.
    for (const Case& c : {Case {Json {{"filename", "a.png"}, {"bogus", "1"}}, "Unknown member bogus"},
                          Case {Json {{"filename", "a.png"}}, "Missing file"}}) {
        auto upload = NetworkRequestFactory::newRequestFormDataForFullURL(address.value("url", ""));
        NetworkRequestFactory::setFormDataRequestParameters(*upload, c.fields);
        HttpAnswer a = send(client, std::move(upload));
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(parsed(a).value("reason_fmt", ""), c.reason) << a.body;
    }
}

// A long answer is kept on disk and unpacked as it arrives rather than by Qt (which unpacks
// megabytes ahead of its reader); what a service might send instead of a sound gzip answer
// must not pass for the whole list.
TEST_F(HttpClientTest, AnAnswerKeptOnDiskIsUnpackedAsItArrives)
{
    // 3000 entries make the list long; it is then compressed whole.
    std::string list = R"({"status":"OK","time_cells":[)";
    for (int i = 0; i < 3000; ++i)
        list += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","hours":"1.5","notes":"lecture notes"})";
    list += "]}";
    const std::string packed = gzipped(list);
    std::string damaged = packed;
    // XOR with 0x5a changes bits of the middle byte, damaging the compressed stream while keeping
    // its length.
    damaged[damaged.size() / 2] ^= 0x5a;

    struct Case {
        const char* name;
        std::string encoding; // the Content-Encoding line, if any
        std::string body;
        std::string expected; // the file's text, or empty when the answer must fail
        std::string reason;   // part of the failure's text
    };
    const Case cases[] = {
        {"gzip", "gzip", packed, list, ""},
        {"not compressed", "", list, list, ""},
        {"cut short", "gzip", packed.substr(0, packed.size() - 20), "", "ends early"},
        {"damaged", "gzip", damaged, "", "damaged"},
        {"more after the end", "gzip", packed + "trailing", "", "past its compressed end"},
        {"not asked for", "br", packed, "", "not asked for"},
    };
    const std::string spool = folder() + "/spool";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(spool)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh FakeService per case gives each its own script, request log and port.
        FakeService fake;
        const std::string headers = "Content-Type: application/json\r\n" + (c.encoding.empty() ? "" : "Content-Encoding: " + c.encoding + "\r\n");
        fake.script(FakeService::http(200, c.body, headers));
        HttpClient client;
        auto request = std::make_shared<ServiceRequest>();
        request->url = fake.base() + "/time_cells/list";
        request->bodyFolder = spool;
        HttpAnswer a = send(client, request);
        ASSERT_EQ(fake.requests().size(), 1u);
        // The client must ask for gzip itself, since it unpacks the file as it arrives.
        EXPECT_NE(fake.requests()[0].find("Accept-Encoding: gzip\r\n"), std::string::npos) << fake.requests()[0];
        // An empty expected text means the answer must fail: status 0, no file, and the reason
        // inside transportError.
        if (c.expected.empty()) {
            EXPECT_TRUE(a.failed());
            EXPECT_EQ(a.status, 0);
            EXPECT_FALSE(a.bodyFile);
            EXPECT_NE(a.transportError.find(c.reason), std::string::npos) << a.transportError;
        } else {
            ASSERT_EQ(a.status, 200) << a.transportError;
            ASSERT_TRUE(a.bodyFile);
            EXPECT_EQ(a.text(), c.expected);
        }
    }
}

TEST_F(HttpClientTest, AnAnswerLongerThanTheLimitFailsInsteadOfFillingMemoryOrDisk)
{
    // within is below both limits set below; beyond is above both.
    const std::string within(4000, 'a'), beyond(300000, 'b');
    // 4 << 20 is 4,194,304 spaces, which compress to a few KiB. Only the unpacked size crosses the
    // limit.
    const std::string bomb = gzipped(std::string(4 << 20, ' ')); // a few KiB that unpack to 4 MiB
    struct Case {
        const char* name;
        bool toFile;
        std::string encoding;
        std::string body;
        bool fails;
    };
    const Case cases[] = {
        {"in memory, within", false, "", within, false},
        {"in memory, beyond", false, "", beyond, true},
        {"in a file, within", true, "", within, false},
        {"in a file, beyond", true, "", beyond, true},
        {"in a file, unpacked beyond", true, "gzip", bomb, true},
    };
    const std::string spool = folder() + "/spool";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(spool)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService fake;
        fake.script(FakeService::http(200, c.body, "Content-Type: application/json\r\n"
                                                       + (c.encoding.empty() ? "" : "Content-Encoding: " + c.encoding + "\r\n")));
        HttpClient client;
        // The client takes two separate limits; both answer paths, memory and file, are exercised
        // below.
        client.setAnswerLimits(100000, 200000);
        auto request = std::make_shared<ServiceRequest>();
        request->url = fake.base() + "/time_cells/list";
        if (c.toFile)
            request->bodyFolder = spool;
        HttpAnswer a = send(client, request);
        if (c.fails) {
            EXPECT_TRUE(a.failed());
            EXPECT_EQ(a.status, 0);
            EXPECT_TRUE(a.body.empty());
            EXPECT_FALSE(a.bodyFile);
            // Every refusal, memory or file, plain or unpacked, reports "longer than" and keeps
            // neither body nor file.
            EXPECT_NE(a.transportError.find("longer than"), std::string::npos) << a.transportError;
        } else {
            ASSERT_EQ(a.status, 200) << a.transportError;
            EXPECT_EQ(a.text(), c.body);
        }
    }
    // The spool holds no part of a refused answer.
    EXPECT_TRUE(QDir(QString::fromStdString(spool)).entryList(QDir::Files).isEmpty());
}
