/*
 * Drives UploadLogFolder over a temporary card folder against a local scripted HTTP server. It
 * checks which requests go out, in what order and with what form parts, and which files and
 * folders are left afterwards. The fixture points the active settings at the server, gives both
 * scripts a default answer, opens a transfer, makes it current and clears the keep-files flag;
 * teardown detaches the transfer again. Each test lays out files, walks a folder, then reads
 * server.Requests(), the card's contents and KeepFilesFlag(). The flag is expected set whenever a
 * file or the walked folder stays behind, and clear otherwise.
 */
#include "devicefiles/LogUpload.h"

#include "net/HttpTransfer.h"
#include "net/Settings.h"

#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::ReceivedRequest;
using test::ScriptedAnswer;

// The directory script gets a "dir=" body naming a subfolder relative to the walked folder, such
// as "dir=2019/05". The upload script gets each file as a two-part form.
constexpr const char* kDirPath = "/script/logsetdir.php";
constexpr const char* kUploadPath = "/script/logupload.php";

// The file name an upload request carried in its "name" part ("" when the form is malformed).
std::string UploadedName(const ReceivedRequest& request) {
    // Part 1 is the "name" part, whose content is the file name. Any other part count yields "",
    // which matches no expected file, so the callers' lookups fail instead of reading past the
    // parts.
    return request.parts.size() == 2 ? request.parts[1].content : std::string();
}

class LogUploadTest : public ::testing::Test {
protected:
    // Both scripts are given a success answer before the transfer is opened and made current.
    // Clearing the flag here means each test sees it set only by its own walk.
    void SetUp() override {
        Settings settings;
        settings.serverUrl = server.BaseUrl();
        SetActiveSettings(settings);
        server.Answer(kDirPath, test::Body(""));
        server.Answer(kUploadPath, test::Body("OK"));
        ASSERT_TRUE(transfer.Open());
        SetCurrentTransfer(&transfer);
        ClearKeepFilesFlag();
    }
    // The current transfer is unset before the fixture's transfer is closed, so the global pointer
    // never refers to a closed transfer.
    void TearDown() override {
        SetCurrentTransfer(nullptr);
        transfer.Close();
    }

    fs::path Logs() const { return card.Path() / "logs"; }
    // Walks card/logs with the application's own log pattern; tests needing another folder or
    // pattern call UploadLogFolder directly.
    void Walk() { UploadLogFolder(Logs(), kLogPattern); }

    // The names of the uploaded files, in the order the server received them.
    std::vector<std::string> Uploads() const {
        // Directory requests are skipped, so this lists only files, in the order they arrived at
        // the server.
        std::vector<std::string> names;
        for (const ReceivedRequest& request : server.Requests()) {
            if (request.path == kUploadPath) {
                names.push_back(UploadedName(request));
            }
        }
        return names;
    }

    // Answers uploads through `answerFor`, which gets the 1-based number of the upload.
    void AnswerUploads(std::function<ScriptedAnswer(int, const ReceivedRequest&)> answerFor) {
        // One shared atomic count keeps a single numbering across any copies of the handler and
        // across threads. The pre-increment makes the first upload number 1.
        auto count = std::make_shared<std::atomic<int>>(0);
        server.Answer(kUploadPath, [count, answerFor](const ReceivedRequest& request) {
            return answerFor(++*count, request);
        });
    }

    test::TempDir card;
    test::TestHttpServer server;
    HttpTransfer transfer;
};

// "logs" is missing and "logs_old" is a plain file, so neither call may send anything, touch any
// file or set the flag.
TEST_F(LogUploadTest, WithoutALogsFolderNothingIsSentOrTouched) {
    card.Write("Reports/table.css", "css");
    card.Write("logs_old", "a file, not the log folder");

    Walk();
    UploadLogFolder(card.Path() / "logs_old", kLogPattern);

    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(card.Read("Reports/table.css"), "css");
    EXPECT_EQ(card.Read("logs_old"), "a file, not the log folder");
    EXPECT_FALSE(KeepFilesFlag());
}

// The files cover a binary body with a NUL byte, a non-ASCII name and an empty file without an
// extension. Each must arrive as a POST whose "file" part carries the bytes and the name as
// filename, followed by a "name" part.
TEST_F(LogUploadTest, FilesOfTheTopFolderAreUploadedAsFormsAndRemovedWithTheFolder) {
    const std::map<std::string, std::string> files = {
        {"a.log", "first log\n"},
        {"b.bin", std::string("\0\x01\xFFz", 4)},
        {"\xE3\x83\xAD\xE3\x82\xB0.txt", "named in UTF-8"}, // "ログ.txt"
        {"noext", ""},
    };
    for (const auto& [name, content] : files) {
        card.Write(fs::path("logs") / name, content);
    }

    Walk();

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), files.size()); // uploads only: the top folder is not announced
    // Every name was already checked to be one of the map's keys. An equal size therefore proves
    // that no file was uploaded twice and none was missed.
    std::set<std::string> uploaded;
    for (const ReceivedRequest& request : requests) {
        EXPECT_EQ(request.method, "POST");
        ASSERT_EQ(request.path, kUploadPath);
        ASSERT_EQ(request.parts.size(), 2u);
        const std::string name = request.parts[1].content;
        SCOPED_TRACE(name);
        ASSERT_EQ(files.count(name), 1u);
        EXPECT_EQ(request.parts[0].name, "file");
        EXPECT_EQ(request.parts[0].filename, name);
        EXPECT_EQ(request.parts[0].content, files.at(name));
        EXPECT_EQ(request.parts[1].name, "name");
        uploaded.insert(name);
    }
    EXPECT_EQ(uploaded.size(), files.size());
    // The walked folder itself is removed once all its files are gone, but the card root above it
    // stays.
    EXPECT_FALSE(fs::exists(Logs()));
    EXPECT_TRUE(fs::exists(card.Path()));
    EXPECT_FALSE(KeepFilesFlag());
}

TEST_F(LogUploadTest, EachSubfolderIsAnnouncedOnceAndWalkedDepthFirst) {
    // File name -> its folder below "logs" ("" for the top folder).
    const std::map<std::string, std::string> folderOf = {
        {"top1.log", ""},      {"top2.log", ""},      {"top3.log", ""},  {"y.log", "2019"},
        {"m1.log", "2019/05"}, {"m2.log", "2019/05"}, {"d.log", "2020"},
    };
    for (const auto& [name, folder] : folderOf) {
        card.Write(fs::path("logs") / folder / name, name);
    }
    // This subfolder holds no files, but it must still get its directory request.
    fs::create_directories(Logs() / "2019" / "empty");

    Walk();

    // Each request, as the folder it concerns: a directory request its own, an upload its file's.
    std::vector<std::string> folders;
    std::vector<bool> isDir;
    for (const ReceivedRequest& request : server.Requests()) {
        if (request.path == kDirPath) {
            // The body must start with "dir="; substr(4) strips those four bytes and leaves the
            // folder path.
            ASSERT_EQ(request.body.rfind("dir=", 0), 0u) << request.body;
            folders.push_back(request.body.substr(4));
            isDir.push_back(true);
        } else {
            ASSERT_EQ(request.path, kUploadPath);
            ASSERT_EQ(folderOf.count(UploadedName(request)), 1u);
            folders.push_back(folderOf.at(UploadedName(request)));
            isDir.push_back(false);
        }
    }
    // Seven uploads plus one directory request each for 2019, 2019/05, 2019/empty and 2020 make 11
    // requests.
    ASSERT_EQ(folders.size(), folderOf.size() + 4);

    for (const std::string sub : {"2019", "2019/05", "2019/empty", "2020"}) {
        SCOPED_TRACE(sub);
        // Everything of the subtree forms one block that opens with the folder's only directory
        // request; so the parent's files listed after it follow without a new one.
        std::vector<std::size_t> block;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            // A request belongs to the subtree when its folder equals sub or starts with sub +
            // "/". For "2019" that takes 2019, 2019/05 and 2019/empty, but not 2020.
            if (folders[i] == sub || folders[i].rfind(sub + "/", 0) == 0) {
                block.push_back(i);
            }
        }
        ASSERT_FALSE(block.empty());
        // The indices form one run without gaps only if last - first + 1 equals the count. For
        // example, indices 2 to 7 give 6, which matches only if all six were taken.
        EXPECT_EQ(block.back() - block.front() + 1, block.size());
        EXPECT_TRUE(isDir[block.front()]);
        EXPECT_EQ(folders[block.front()], sub);
        // A folder appears once for its directory request plus once per file directly in it.
        // "2019/empty" therefore counts 1, and "2019/05" counts 3.
        EXPECT_EQ(std::count(folders.begin(), folders.end(), sub),
                  std::count_if(folderOf.begin(), folderOf.end(), [&](const auto& file) {
                      return file.second == sub;
                  }) + 1);
    }
    EXPECT_EQ(std::count(folders.begin(), folders.end(), ""), 3); // top files, never announced
    EXPECT_FALSE(fs::exists(Logs()));
    EXPECT_FALSE(KeepFilesFlag());
}

TEST_F(LogUploadTest, NonAsciiFolderAndFileNamesTravelAsUtf8) {
    struct Case {
        const char* folder;
        const char* file;
    };
    // Building the path from char8_t makes the filesystem read the bytes as UTF-8, whatever the
    // locale.
    auto utf8 = [](std::string_view name) {
        return fs::path(std::u8string(name.begin(), name.end()));
    };
    for (const Case& c : {Case{"日本語", "ログ.log"}, Case{"Überprüfung", "ä ö.log"}}) {
        SCOPED_TRACE(c.folder);
        // Each case starts with an empty request list. The previous walk removed "logs" (checked
        // below), so Write recreates it fresh.
        server.ClearRequests();
        card.Write(fs::path("logs") / utf8(c.folder) / utf8(c.file), "line");
        Walk();
        std::vector<std::string> folders;
        for (const ReceivedRequest& request : server.Requests()) {
            if (request.path == kDirPath) {
                folders.push_back(request.body);
            }
        }
        // The folder name must reach the server as the same UTF-8 bytes, with exactly one
        // directory request.
        EXPECT_EQ(folders, std::vector<std::string>{std::string("dir=") + c.folder});
        EXPECT_EQ(Uploads(), std::vector<std::string>{c.file});
        EXPECT_FALSE(fs::exists(Logs()));
    }
}

TEST_F(LogUploadTest, AFailedDirectoryRequestDoesNotStopTheUploads) {
    // The directory request gets an answer that is cut off. The walk must still upload and remove
    // everything and leave the flag clear.
    ScriptedAnswer dropped = test::Body("xxxxxxxx");
    dropped.dropAfter = 1;
    server.Answer(kDirPath, dropped);
    card.Write("logs/2019/a.log", "a");

    Walk();

    EXPECT_EQ(Uploads(), std::vector<std::string>{"a.log"});
    EXPECT_FALSE(fs::exists(Logs()));
    EXPECT_FALSE(KeepFilesFlag());
}

TEST_F(LogUploadTest, AnUploadTheServerDidNotTakeKeepsItAndEveryLaterFile) {
    ScriptedAnswer dropped = test::Body("xxxxxxxx");
    dropped.dropAfter = 2;
    ScriptedAnswer serverError = test::Body("error");
    serverError.status = 500;
    ScriptedAnswer redirect = test::Body("");
    redirect.status = 302;
    redirect.headers = {{"Location", "/elsewhere"}};
    const struct {
        const char* label;
        ScriptedAnswer third;
    } cases[] = {
        {"connection dropped", dropped},
        {"status 500", serverError},
        {"redirect, not followed", redirect},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own "logs" below a folder named after its label, because the earlier
        // case's kept files are still on the card.
        const fs::path logs = card.Path() / c.label / "logs";
        for (const char* name : {"f1.log", "f2.log", "f3.log", "f4.log", "f5.log"}) {
            card.Write(fs::path(c.label) / "logs/2019/05" / name, name);
        }
        server.ClearRequests();
        ClearKeepFilesFlag();
        const ScriptedAnswer third = c.third;
        // Only the third upload gets the case's failing answer; every other upload is answered
        // "OK".
        AnswerUploads([third](int number, const ReceivedRequest&) {
            return number == 3 ? third : test::Body("OK");
        });

        UploadLogFolder(logs, kLogPattern);

        const std::vector<std::string> uploads = Uploads();
        ASSERT_EQ(uploads.size(), 5u);
        for (std::size_t i = 0; i < uploads.size(); ++i) {
            // Uploads 0 and 1 were accepted and deleted. From index 2 on, every file exists,
            // including the last two that the server did accept: after one failure, nothing later
            // is deleted.
            EXPECT_EQ(fs::exists(logs / "2019/05" / uploads[i]), i >= 2) << uploads[i];
        }
        EXPECT_TRUE(fs::is_directory(logs / "2019/05"));
        EXPECT_TRUE(KeepFilesFlag());
    }
}

TEST_F(LogUploadTest, AFileThatCannotBeDeletedKeepsEveryLaterFile) {
    // Works as root too: while the server takes the second upload, the file turns into a folder
    // that is not empty, and so cannot be removed.
    for (const char* name : {"f1.log", "f2.log", "f3.log", "f4.log"}) {
        card.Write(fs::path("logs/2019") / name, name);
    }
    const fs::path folder = Logs() / "2019";
    // During the second upload its file is replaced by a folder holding a file, so deleting it
    // after the "OK" fails.
    AnswerUploads([folder](int number, const ReceivedRequest& request) {
        if (number == 2) {
            const fs::path file = folder / UploadedName(request);
            fs::remove(file);
            fs::create_directory(file);
            std::ofstream(file / "busy") << "x";
        }
        return test::Body("OK");
    });

    Walk();

    const std::vector<std::string> uploads = Uploads();
    ASSERT_EQ(uploads.size(), 4u); // uploads go on after the failure
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        // Only the first file is gone. The second could not be deleted, and the two after it were
        // uploaded but kept.
        EXPECT_EQ(fs::exists(folder / uploads[i]), i >= 1) << uploads[i];
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(KeepFilesFlag());
}

TEST_F(LogUploadTest, AFileInAReadOnlyFolderIsUploadedAndKept) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root from deleting";
    }
    card.Write("logs/ro/a.log", "a");
    // Removing the owner's write permission on the folder stops files in it from being unlinked,
    // so the upload succeeds but the file stays.
    fs::permissions(Logs() / "ro", fs::perms::owner_write, fs::perm_options::remove);

    Walk();

    EXPECT_EQ(Uploads(), std::vector<std::string>{"a.log"});
    EXPECT_EQ(card.Read("logs/ro/a.log"), "a");
    EXPECT_TRUE(KeepFilesFlag());
}

// Without a current transfer, nothing is sent and nothing is deleted, and the flag is set because
// everything stays.
TEST_F(LogUploadTest, WithoutACurrentTransferNothingIsSentOrDeleted) {
    card.Write("logs/a.log", "a");
    card.Write("logs/2019/b.log", "b");
    SetCurrentTransfer(nullptr);

    Walk();

    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(card.Read("logs/a.log"), "a");
    EXPECT_EQ(card.Read("logs/2019/b.log"), "b");
    EXPECT_TRUE(KeepFilesFlag());
}

TEST_F(LogUploadTest, LinksAreNeitherFollowedNorDeleted) {
    card.Write("elsewhere/secret.log", "not a log of this card");
    card.Write("logs/a.log", "a");
    fs::create_directory_symlink(card.Path() / "elsewhere", Logs() / "linked-folder");
    fs::create_symlink(card.Path() / "elsewhere/secret.log", Logs() / "linked.log");

    Walk();

    EXPECT_EQ(Uploads(), std::vector<std::string>{"a.log"});
    // The single request is the upload of a.log: the linked folder gets no directory request and
    // the linked file is not uploaded.
    EXPECT_EQ(server.Requests().size(), 1u); // the linked folder is not announced either
    EXPECT_FALSE(fs::exists(Logs() / "a.log"));
    EXPECT_TRUE(fs::is_symlink(Logs() / "linked-folder"));
    EXPECT_TRUE(fs::is_symlink(Logs() / "linked.log"));
    EXPECT_EQ(card.Read("elsewhere/secret.log"), "not a log of this card");
    EXPECT_TRUE(KeepFilesFlag()); // "logs" could not be removed

    // A "logs" that is itself a link is not walked at all.
    server.ClearRequests();
    ClearKeepFilesFlag();
    // Here the folder passed in is itself a directory link.
    fs::create_directory_symlink(card.Path() / "elsewhere", card.Path() / "logs2");
    UploadLogFolder(card.Path() / "logs2", kLogPattern);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(KeepFilesFlag());
}

TEST_F(LogUploadTest, APatternSelectsFilesAndFoldersByName) {
    card.Write("logs/a.log", "a");
    card.Write("logs/B.LOG", "b");
    card.Write("logs/c.txt", "c");
    card.Write("logs/sub/d.log", "d");

    // "*.log" matches "B.LOG", so the match ignores case. The pattern also decides which folders
    // are walked.
    UploadLogFolder(Logs(), u"*.log");

    std::vector<std::string> uploads = Uploads();
    std::sort(uploads.begin(), uploads.end());
    EXPECT_EQ(uploads, (std::vector<std::string>{"B.LOG", "a.log"}));
    EXPECT_EQ(card.Read("logs/c.txt"), "c");
    EXPECT_EQ(card.Read("logs/sub/d.log"), "d"); // "sub" does not match: not walked
    // c.txt and the unmatched "sub" stay, so "logs" cannot be removed and the flag is set.
    EXPECT_TRUE(KeepFilesFlag());
}

} // namespace
} // namespace korvane
