#include "service_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <sys/stat.h>

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;

namespace {

class HttpClientTest : public ServiceFixture {
protected:
    std::string cookieFile() const { return HttpClient::cookieFileBeside(path); }
};

Json parsed(const HttpAnswer& a) { return Json::parse(a.body, nullptr, false); }

} // namespace

TEST_F(HttpClientTest, SignInCookiesPersistBesideTheStoreForTheOwnerOnly)
{
    EXPECT_EQ(cookieFile(), folder() + "/zorv.cookies");
    {
        HttpClient client(cookieFile());
        ASSERT_TRUE(signIn(client));
    }
    struct stat st {};
    ASSERT_EQ(::stat(cookieFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A client of a later run over the same file is still signed in; one without it is not.
    HttpClient later(cookieFile());
    auto list = NetworkRequestFactory::allocRequest(RequestProjectList);
    NetworkRequestFactory::setRequestParameters(*list, ParameterIncludeDeleted);
    HttpAnswer a = send(later, std::move(list));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(parsed(a).value("status", ""), "OK");

    HttpClient stranger;
    auto other = NetworkRequestFactory::allocRequest(RequestProjectList);
    NetworkRequestFactory::setRequestParameters(*other);
    EXPECT_EQ(send(stranger, std::move(other)).status, 401);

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
    spooled->bodyFolder = spool;
    {
        HttpAnswer f = send(client, std::move(spooled));
        ASSERT_EQ(f.status, 200);
        ASSERT_TRUE(f.bodyFile);
        EXPECT_TRUE(f.body.empty());
        EXPECT_EQ(QFileInfo(f.bodyFile->fileName()).absolutePath(), QString::fromStdString(spool));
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
    ASSERT_EQ(send(client, std::move(first)).status, 401);
    server_->stop();
    thread_.join();
    auto list = NetworkRequestFactory::allocRequest(RequestTaskList);
    NetworkRequestFactory::setRequestParameters(*list);
    HttpAnswer a = send(client, std::move(list));
    EXPECT_TRUE(a.failed());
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
    for (const Case& c : {Case {Json {{"filename", "a.png"}, {"bogus", "1"}}, "Unknown member bogus"},
                          Case {Json {{"filename", "a.png"}}, "Missing file"}}) {
        auto upload = NetworkRequestFactory::newRequestFormDataForFullURL(address.value("url", ""));
        NetworkRequestFactory::setFormDataRequestParameters(*upload, c.fields);
        HttpAnswer a = send(client, std::move(upload));
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(parsed(a).value("reason_fmt", ""), c.reason) << a.body;
    }
}
