/*
 * Tests how the default image is chosen from a folder. compare_image_names_desc orders file names.
 * find_default_pelmor_image_in lists a scratch folder filled by make_items, keeps the entries that
 * qualify and answers the greatest as UTF-8 text, or nothing. The cases cover name rules, archives
 * that must hold an image, symbolic links, names that are not UTF-8 and folders that cannot be
 * listed. A last test checks executable_path against the build folder.
 */
#include "commands/default_image.hpp"
#include "platform/paths.hpp"
#include "scratch_dir.hpp"
#include "test_zip.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace pelmor {
namespace {

using test_support::make_zip;
using test_support::ScratchDir;
using test_support::write_test_file;

TEST(CompareImageNamesDesc, OrdersLowerCasedFileNamesGreatestFirst) {
    struct Case {
        std::filesystem::path a;
        std::filesystem::path b;
        bool a_before_b;
    };
    // Names are compared lower-cased as unsigned bytes, greatest first. "1.9" beats "1.10" because
    // '9' is greater than '1' at the first difference. A name beats any name that is a prefix of
    // it. Equal keys give false in both directions, as a strict ordering must.
    const Case cases[] = {
        {"/d/pelmor-1.9.img", "/d/pelmor-1.10.img", true}, // bytes, not versions
        {"/d/pelmor-1.10.img", "/d/pelmor-1.9.img", false},
        {"/d/pelmor-2.img.zip", "/d/pelmor-2.img", true}, // a prefix sorts after
        {"/d/pelmor-2.img", "/d/pelmor-2.img.zip", false},
        {"/d/Pelmor-3.IMG", "/d/pelmor-2.img", true},
        {"/d/PELMOR.img", "/d/pelmor.img", false}, // equal keys: neither goes first
        {"/d/pelmor.img", "/d/PELMOR.img", false},
        {"/d/\xC3\xA9.img", "/d/z.img", true}, // bytes compare unsigned
        {"/a/b.img", "/z/a.img", true},        // only the file name counts
        {"/d/a.img", "/d/\xFF.img", true},     // a name that is not UTF-8 is empty
        {"/d/\xFF.img", "/d/\xFE.img", false},
        {"/d/a.img", "/", true}, // no file name: empty
        {"", "/d/a.img", false},
    };
    // Each row states only whether a goes before b; the reverse order is checked by its own row
    // where it matters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.string() + " vs " + c.b.string());
        EXPECT_EQ(compare_image_names_desc(c.a, c.b), c.a_before_b);
    }
}

enum class Make {
    Image,      // a few bytes
    Empty,      // no bytes at all
    GoodZip,    // an archive holding an image
    NoImageZip, // an archive holding readme.txt and card.bin
    BadZip,     // bytes that are no archive
    Folder,
    LinkToFile,   // symbolic link to a regular file outside the folder
    LinkToFolder, // symbolic link to a folder
    Dangling,     // symbolic link to nothing
};

struct Item {
    std::string name;
    Make make;
};

// outside is a second folder, so link targets lie beyond the folder being searched. Every
// LinkToFile item writes the same target.bin, so several such items share one target.
void make_items(const std::filesystem::path& folder, const std::filesystem::path& outside,
                const std::vector<Item>& items) {
    for (const Item& item : items) {
        const auto path = folder / item.name;
        switch (item.make) {
        case Make::Image:
            write_test_file(path, "image");
            break;
        case Make::Empty:
            write_test_file(path, "");
            break;
        case Make::GoodZip:
            // The archive holds the entry card.img, which is what lets it stand as a candidate.
            write_test_file(path, make_zip({{.name = "card.img", .data = "image"}}).bytes);
            break;
        case Make::NoImageZip:
            write_test_file(path, make_zip({{.name = "readme.txt", .data = "r"},
                                            {.name = "card.bin", .data = "b"}})
                                      .bytes);
            break;
        case Make::BadZip:
            write_test_file(path, "this is not an archive");
            break;
        case Make::Folder:
            std::filesystem::create_directory(path);
            break;
        case Make::LinkToFile:
            write_test_file(outside / "target.bin", "image");
            std::filesystem::create_symlink(outside / "target.bin", path);
            break;
        case Make::LinkToFolder:
            std::filesystem::create_symlink(outside, path);
            break;
        case Make::Dangling:
            std::filesystem::create_symlink(outside / "gone", path);
            break;
        }
    }
}

TEST(FindDefaultPelmorImage, ChoosesTheGreatestCandidate) {
    struct Case {
        std::string label;
        std::vector<Item> items;
        std::optional<std::string> answer; // file name in the folder
    };
    // In the mixed row, pelmorX.img wins. my-pelmor.img does not start with pelmor, .iso is not an
    // image ending, the folder is not a regular file and zzz.img lacks the name. Only archives are
    // opened, so an empty .img or a .IMG.GZ holding plain text still wins by its name. Links to a
    // folder or to nothing drop out, even though their names are greater.
    const Case cases[] = {
        {"byte order, not version order",
         {{"pelmor-1.10.img", Make::Image}, {"pelmor-1.9.img", Make::Image}},
         "pelmor-1.9.img"},
        {"a name that is a prefix of another sorts after it",
         {{"pelmor-2.img", Make::Image}, {"pelmor-2.img.zip", Make::GoodZip}},
         "pelmor-2.img.zip"},
        {"lower-cased names are compared",
         {{"pelmor-2.img", Make::Image}, {"Pelmor-3.IMG", Make::Image}},
         "Pelmor-3.IMG"},
        {"only pelmor names, image endings and regular files count",
         {{"my-pelmor.img", Make::Image},
          {"pelmor.iso", Make::Image},
          {"pelmor.img", Make::Folder},
          {"pelmorX.img", Make::Image},
          {"zzz.img", Make::Image}},
         "pelmorX.img"},
        {"no candidate at all",
         {{"my-pelmor.img", Make::Image},
          {"pelmor.iso", Make::Image},
          {"pelmor.img", Make::Folder}},
         std::nullopt},
        {"archives without a usable image are skipped",
         {{"pelmor-9.img.zip", Make::BadZip},
          {"pelmor-8.img.zip", Make::NoImageZip},
          {"pelmor-1.img", Make::Image}},
         "pelmor-1.img"},
        {"plain and gzip images are judged by their names alone",
         {{"pelmor-1.img", Make::Empty}},
         "pelmor-1.img"},
        {"a gzip name without gzip data", {{"PELMOR-1.IMG.GZ", Make::Image}}, "PELMOR-1.IMG.GZ"},
        {"links are followed to regular files only",
         {{"pelmor-7.img", Make::LinkToFile},
          {"pelmor-8.img", Make::LinkToFolder},
          {"pelmor-9.img", Make::Dangling},
          {"pelmor-1.img", Make::Image}},
         "pelmor-7.img"},
        {"a name that is not UTF-8 is no candidate",
         {{"pelmor-\xFF.img", Make::Image}, {"pelmor-1.img", Make::Image}},
         "pelmor-1.img"},
        {"an empty folder", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir folder("default");
        ScratchDir outside("outside");
        make_items(folder.path(), outside.path(), c.items);
        // A fresh pair of scratch folders is made for each case, so items from one row never reach
        // another. The expected answer is built by joining the folder and the file name.
        const auto answer = find_default_pelmor_image_in(folder.path());
        if (c.answer)
            EXPECT_EQ(answer, (folder.path() / *c.answer).string());
        else
            EXPECT_EQ(answer, std::nullopt);
    }
}

TEST(FindDefaultPelmorImage, AnswersThePathAsUtf8Text) {
    ScratchDir scratch("utf8");
    // The folder name holds a byte that is not UTF-8. The answer replaces it with U+FFFD, while
    // the readable file name stays as written.
    const auto folder = scratch.path() / "beside\xFF";
    std::filesystem::create_directory(folder);
    write_test_file(folder / "pelmor-1.img", "image");
    EXPECT_EQ(find_default_pelmor_image_in(folder),
              scratch.path().string() + "/beside\uFFFD/pelmor-1.img");
}

TEST(FindDefaultPelmorImage, FolderThatCannotBeListedGivesNothing) {
    ScratchDir scratch("unlisted");
    write_test_file(scratch.path() / "pelmor-1.img", "image");
    // A missing path and a path that is a regular file both give nothing rather than an error.
    EXPECT_EQ(find_default_pelmor_image_in(scratch.path() / "missing"), std::nullopt);
    EXPECT_EQ(find_default_pelmor_image_in(scratch.path() / "pelmor-1.img"), std::nullopt);
    // Permission bits do not stop root, so the locked-folder case runs only for other users.
    if (::geteuid() != 0) {
        const auto locked = scratch.path() / "locked";
        std::filesystem::create_directory(locked);
        write_test_file(locked / "pelmor-1.img", "image");
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        EXPECT_EQ(find_default_pelmor_image_in(locked), std::nullopt);
        // Owner permissions are restored so the scratch folder can be removed afterwards.
        std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    }
}

TEST(ExecutablePath, IsThisTestProgram) {
    const auto path = executable_path();
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "default_image_test");
    // std::filesystem::equivalent compares the folders on disk, so a different spelling of the
    // same path still matches the folder named by PELMOR_BINARY_DIR.
    EXPECT_TRUE(std::filesystem::equivalent(path->parent_path(), PELMOR_BINARY_DIR));
}

} // namespace
} // namespace pelmor
