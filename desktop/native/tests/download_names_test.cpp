// Download folder, image and partial file names, the free-name search and the cached-versions
// listing.

#include "catalogue/download_names.hpp"
#include "disks_test_support.hpp"
#include "test_zip.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {
namespace {

using test_support::ScratchDir;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

TEST(DownloadNames, SanitizeKeepsSafeCharactersOnly) {
    const struct {
        std::string text;
        std::string cleaned;
    } cases[] = {
        {"1.2.3 beta", "1.2.3_beta"},
        {"1.0 (test)", "1.0__test"},
        {"Gr\u00f6\u00dfe", "Gr__e"},
        {"???", "pelmor-image"},
        {"", "pelmor-image"},
        {"_a_", "a"},
        {"__", "pelmor-image"},
        {"a/b\\c", "a_b_c"},
        {"\U0001F600x", "x"},
        {"x\U0001F600\U0001F600y", "x__y"},
        {"..", ".."},
        {"A-Z_a.z-09", "A-Z_a.z-09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sanitize_file_component(c.text), c.cleaned);
    }
}

TEST(DownloadNames, ImageNameComesFromTheUrlOrTheVersion) {
    const struct {
        std::string version;
        std::string url;
        std::string name;
    } cases[] = {
        {"1.0", "https://h/images/Build%201.IMG", "Build_201.IMG"},
        {"1.0", "https://h/a.img.gz?sig=1#x", "a.img.gz"},
        {"1.0", "https://h/a.img/", "a.img"},
        {"1.0", "https://h/dl/a.Img.Zip", "a.Img.Zip"},
        {"1.0", "https://h/get?file=a.img", "pelmor-1.0.img"},
        {"1.0", "https://h/a.img?next=/b", "pelmor-1.0.img"},
        {"1.0", "https://h/a.img#frag", "a.img"},
        {"1.2.3", "https://h/latest", "pelmor-1.2.3.img"},
        {"1.2.3", "https://h/a.img.tar", "pelmor-1.2.3.img"},
        {"???", "https://h/latest", "pelmor-pelmor-image.img"},
        {"1.0 (test)", "https://h//", "pelmor-1.0__test.img"},
        {"x", "", "pelmor-x.img"},
        {"x", "https://h/\u00fc.img", ".img"}, // "_.img" loses its "_"
        {"x", "https://h/pelmor-1.0-0123456789abcdef.img", "pelmor-1.0-0123456789abcdef.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cached_image_file_name(c.version, c.url), c.name);
    }
}

TEST(DownloadNames, PartialFileNames) {
    const struct {
        std::string image;
        std::string partial;
    } cases[] = {
        {"/d/x.img", "/d/x.img.part"},         {"/d/x.img.gz", "/d/x.img.gz.part"},
        {"/d/x.img.zip", "/d/x.img.zip.part"}, {"/d/x", "/d/x.download.part"},
        {"/d/.img", "/d/.img.download.part"},  {"/d/x.", "/d/x..part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_EQ(partial_download_path(c.image), std::filesystem::path(c.partial));
    }
}

TEST(DownloadNames, FreeNameSearch) {
    ScratchDir dir;
    const auto& d = dir.path();
    // A name not in use (any more) is its own answer.
    EXPECT_EQ(free_image_path(d, "a.img"), d / "a.img");

    write_file(d / "a.img", "");
    EXPECT_EQ(free_image_path(d, "a.img"), d / "a-2.img");
    write_file(d / "a-2.img", "");
    EXPECT_EQ(free_image_path(d, "a.img"), d / "a-3.img");

    write_file(d / "A.IMG", "");
    EXPECT_EQ(free_image_path(d, "A.IMG"), d / "A-2.IMG");
    write_file(d / "b.img.gz", "");
    EXPECT_EQ(free_image_path(d, "b.img.gz"), d / "b-2.img.gz");
    write_file(d / "c.Img.Zip", "");
    EXPECT_EQ(free_image_path(d, "c.Img.Zip"), d / "c-2.Img.Zip");
    // Any kind of entry counts as in use, a folder too; a link counts by what it names.
    std::filesystem::create_directory(d / "e.img");
    EXPECT_EQ(free_image_path(d, "e.img"), d / "e-2.img");
    std::filesystem::create_symlink(d / "nowhere", d / "f.img");
    EXPECT_EQ(free_image_path(d, "f.img"), d / "f.img");
    // A name without an image ending numbers before its last extension.
    write_file(d / "g.bin", "");
    EXPECT_EQ(free_image_path(d, "g.bin"), d / "g-2.bin");
    write_file(d / "h", "");
    EXPECT_EQ(free_image_path(d, "h"), d / "h-2");
}

TEST(DownloadNames, FreeNameSearchBeyondTheNumberedNames) {
    ScratchDir dir;
    const auto& d = dir.path();
    write_file(d / "a.img.gz", "");
    for (int n = 2; n <= FREE_NAME_MAX_SUFFIX; ++n)
        write_file(d / ("a-" + std::to_string(n) + ".img.gz"), "");
    // The search goes on before the last extension, then falls back to the process id.
    EXPECT_EQ(free_image_path(d, "a.img.gz"), d / "a.img-2.gz");
    for (int n = 2; n <= FREE_NAME_MAX_SUFFIX; ++n)
        write_file(d / ("a.img-" + std::to_string(n) + ".gz"), "");
    EXPECT_EQ(free_image_path(d, "a.img.gz"), d / ("a.img-" + std::to_string(::getpid())));
}

TEST(DownloadNames, CachedVersionsByRequestOrder) {
    ScratchDir dir;
    const auto& d = dir.path();
    write_file(d / "pelmor-1.2.3.img", "image");
    write_file(d / "pelmor-2.0.0.img.part", "half");
    write_file(d / "b.img.gz", ""); // empty image: not downloaded, and a download goes to b-2
    write_file(d / "b-2.img.gz.part", "partial"); // whose partial file makes it resumable
    write_file(d / "c.img", "image");
    write_file(d / "c.img.part", "also here");   // the image wins
    write_file(d / "pelmor-3.0.0.img.part", ""); // an empty partial file counts for nothing
    write_file(d / "e-2.img", "image");          // a free name counts only past an unusable name
    // Only a regular file is an image: neither a folder nor a FIFO named like one is downloaded.
    std::filesystem::create_directory(d / "f.img");
    ASSERT_EQ(::mkfifo((d / "m.img.zip").c_str(), 0600), 0);
    // Past an unusable name, the free names in their order up to the first not in use: an
    // earlier download under one of them counts; one past a gap does not.
    write_file(d / "g.img", "");
    write_file(d / "g-2.img", "image");
    std::filesystem::create_directory(d / "h.img");
    write_file(d / "h-2.img", "");
    write_file(d / "h-3.img", "image");
    write_file(d / "k.img", "");
    write_file(d / "k-3.img", "image");
    // A download would go to k-2.img, so the partial file of the name itself is not resumed.
    write_file(d / "k.img.part", "partial");

    const std::vector<DownloadVersionRequest> requests = {
        {"  2.0.0 ", "https://h/latest", std::nullopt},
        {"1.2.3", " https://h/latest ", BasicAuthConfig{"u", "p"}},
        {"b", "http://h/b.img.gz", std::nullopt},
        {"3.0.0", "https://h/latest", std::nullopt},
        {"c", "https://h/c.img", std::nullopt},
        {"e", "https://h/e.img", std::nullopt},
        {"f", "https://h/f.img", std::nullopt},
        {"g", "https://h/g.img", std::nullopt},
        {"h", "https://h/h.img", std::nullopt},
        {"k", "https://h/k.img", std::nullopt},
        {"m", "https://h/m.img.zip", std::nullopt},
        {"missing", "https://h/none.img", std::nullopt},
        {"1.2.3", "ftp://h/latest", std::nullopt},
        {"1.2.3", "HTTP://h/latest", std::nullopt},
        {" ", "https://h/c.img", std::nullopt},
        {"1.2.3", "https://h/x/", std::nullopt},
    };
    const CachedPelmorVersions cached = list_cached_versions(d, requests);
    EXPECT_EQ(cached.downloadedVersions,
              (std::vector<std::string>{"1.2.3", "c", "g", "h", "1.2.3"}));
    EXPECT_EQ(cached.resumableVersions, (std::vector<std::string>{"2.0.0", "b"}));
    EXPECT_EQ(list_cached_versions(d, {}), CachedPelmorVersions{});
}

TEST(DownloadNames, ACanceledLookForAnArchiveAnswersNothing) {
    // The inspection of an archive looks at the token as it walks the directory, so a set token
    // stops the look, under the name or a free name; a plain image needs no walk.
    ScratchDir dir;
    const auto& d = dir.path();
    write_file(d / "a.img.zip", test_support::make_zip({{.name = "a.img", .data = "image"}}).bytes);
    write_file(d / "b.img.zip", "");
    write_file(d / "b-2.img.zip",
               test_support::make_zip({{.name = "b.img", .data = "image"}}).bytes);
    write_file(d / "c.img", "image");
    std::atomic<bool> flag{true};
    const CancelToken canceled(&flag);
    EXPECT_FALSE(locate_image(d, "a.img.zip", canceled).has_value());
    EXPECT_FALSE(locate_image(d, "b.img.zip", canceled).has_value());
    EXPECT_EQ(locate_image(d, "c.img", canceled), (ImageLocation{d / "c.img", true}));
    EXPECT_EQ(locate_image(d, "a.img.zip"), (ImageLocation{d / "a.img.zip", true}));
    EXPECT_EQ(locate_image(d, "b.img.zip"), (ImageLocation{d / "b-2.img.zip", true}));
}

// download_directory reads HOME and the executable's place; the variable is restored after.
class DownloadFolder : public testing::Test {
private:
    test_support::ScopedHome m_restore_home;
};

TEST_F(DownloadFolder, HomeDownloadsElseTheProgramsFolder) {
    ScratchDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    // No Downloads entry: the test program's own folder.
    const auto program_folder = std::filesystem::canonical("/proc/self/exe").parent_path();
    EXPECT_EQ(download_directory(), program_folder);

    std::filesystem::create_directory(home.path() / "Downloads");
    EXPECT_EQ(download_directory(), home.path() / "Downloads");

    // A link to a folder counts; a link to nothing does not.
    std::filesystem::remove(home.path() / "Downloads");
    std::filesystem::create_directory_symlink(home.path(), home.path() / "Downloads");
    EXPECT_EQ(download_directory(), home.path() / "Downloads");
    std::filesystem::remove(home.path() / "Downloads");
    std::filesystem::create_symlink(home.path() / "gone", home.path() / "Downloads");
    EXPECT_EQ(download_directory(), program_folder);
}

TEST_F(DownloadFolder, EmptyHomeAsksTheUserDatabase) {
    ::setenv("HOME", "", 1);
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::filesystem::path home = entry->pw_dir;
    const auto program_folder = std::filesystem::canonical("/proc/self/exe").parent_path();
    std::error_code error;
    const bool has_downloads = std::filesystem::exists(home / "Downloads", error);
    EXPECT_EQ(download_directory(), has_downloads ? home / "Downloads" : program_folder);
    ::unsetenv("HOME");
    EXPECT_EQ(download_directory(), has_downloads ? home / "Downloads" : program_folder);
}

} // namespace
} // namespace pelmor
