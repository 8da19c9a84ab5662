/*
 * Tests finding and creating controllers by type name, listing the available classes and
 * converting between the slash and "::" spellings of a name. A real plugin library does the work:
 * its folder and its path come in as compile-time macros. Tests that check what an object
 * remembers make several calls on one ControllerLibraries; the others build a new one per case.
 * The last test checks only path selection, on a temporary folder tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <controller_manager/controller_libraries.h>

using controller_manager::ControllerLibraries;
namespace fs = std::filesystem;

namespace
{
// Must match the name registered in recording_controller.cpp, namespace included, or every lookup
// that should succeed fails.
const std::string kClass = "controller_manager_test::RecordingController";
const std::string kDir = TEST_CONTROLLERS_DIR;
const std::string kLibrary = TEST_CONTROLLERS_LIBRARY;
}  // namespace

TEST(ControllerLibraries, FindsControllerClassesByEachRoute)
{
  const struct
  {
    const char* label;
    std::vector<std::string> search_dirs;
    std::string type;
    std::vector<std::string> libraries;
    bool found;
  } cases[] = {
    { "scan of search folder", { "/nonexistent", kDir }, kClass, {}, true },
    { "package/Class form", { kDir }, "controller_manager_test/RecordingController", {}, true },
    { "library path, no search folder", {}, kClass, { kLibrary }, true },
    { "library name", { kDir }, kClass, { "controller_manager_test_controllers" }, true },
    { "library file name", { kDir }, kClass, { "libcontroller_manager_test_controllers.so" }, true },
    { "nowhere to look", {}, kClass, {}, false },
    { "unknown class", { kDir }, "controller_manager_test::NoSuchController", {}, false },
    { "unknown class in named library", {}, "controller_manager_test::NoSuchController", { kLibrary }, false },
  };
  for (const auto& c : cases)
  {
    // A new object per row keeps the folders and opened libraries of one row from helping the
    // next, which matters for "nowhere to look".
    ControllerLibraries libraries(c.search_dirs);
    const auto controller = libraries.createInstance(c.type, c.libraries);
    EXPECT_EQ(c.found, controller != nullptr) << c.label;
    if (controller)
    {
      // Creating an instance does not call init(), so a new controller still reports itself
      // uninitialized.
      EXPECT_FALSE(controller->isInitialized()) << c.label;
    }
  }
}

TEST(ControllerLibraries, MissingNamedLibraryIsAnError)
{
  const std::vector<std::string> entries{ "no_such_library", "/nonexistent/libno_such_library.so" };
  for (const std::string& entry : entries)
  {
    ControllerLibraries libraries({ kDir });
    // The folder alone would supply kClass, so the throw shows that a bad entry is not skipped in
    // favour of the scan.
    EXPECT_THROW(libraries.createInstance(kClass, { entry }), std::runtime_error) << entry;
  }
}

TEST(ControllerLibraries, ListsTheClassesOfEveryRoute)
{
  const auto has = [](const std::vector<std::string>& classes) {
    return std::find(classes.begin(), classes.end(), kClass) != classes.end();
  };
  EXPECT_TRUE(has(ControllerLibraries({ "/nonexistent", kDir }).listClasses({}))) << "scan of search folder";
  EXPECT_TRUE(has(ControllerLibraries({}).listClasses({ kLibrary }))) << "named library";
  EXPECT_TRUE(ControllerLibraries({}).listClasses({}).empty()) << "nowhere to look";
  // A class found once stays listed, and each class is listed once.
  ControllerLibraries libraries({ kDir });
  // The class is now reachable as already opened, through the folder and through the library named
  // below, yet it must be counted once.
  ASSERT_NE(nullptr, libraries.createInstance(kClass, {}));
  const auto classes = libraries.listClasses({ kLibrary });
  EXPECT_EQ(1, std::count(classes.begin(), classes.end(), kClass));
  EXPECT_THROW(ControllerLibraries({ kDir }).listClasses({ "no_such_library" }), std::runtime_error);
}

TEST(ControllerLibraries, TypeNamesMapBackToTheirClasses)
{
  EXPECT_EQ("controller_manager_test/RecordingController", ControllerLibraries::typeName(kClass));
  EXPECT_EQ("a/b/C", ControllerLibraries::typeName("a::b::C"));
  EXPECT_EQ("Plain", ControllerLibraries::typeName("Plain"));
  const auto names = ControllerLibraries::classNames(ControllerLibraries::typeName("a::b::C"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "a::b::C"));
}

TEST(ControllerLibraries, OpenedLibrariesAreAskedFirst)
{
  ControllerLibraries libraries({});
  const auto first = libraries.createInstance(kClass, { kLibrary });
  // With no folder and no library given, this can succeed only through the library the first call
  // opened.
  const auto second = libraries.createInstance(kClass, {});
  EXPECT_NE(nullptr, first);
  EXPECT_NE(nullptr, second);
}

TEST(ControllerLibraries, CatkinLibraryDirsComeFromWorkspacePrefixes)
{
  const fs::path root = fs::temp_directory_path() / ("controller_libraries_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "ws1/lib");
  fs::create_directories(root / "plain/lib");
  fs::create_directories(root / "ws2/lib");
  // The marker file makes ws1 a workspace; "plain" gets none. The temporary stream closes at the
  // end of the statement, so the file exists before the lookup.
  std::ofstream(root / "ws1/.catkin") << "src";
  std::ofstream(root / "ws2/.catkin") << "src";
  const std::string ws1 = (root / "ws1").string();
  const std::string ws2 = (root / "ws2").string();
  const std::string plain = (root / "plain").string();

  // The first list gives ws1/lib once: plain has no marker, the empty entry is skipped and the
  // second ws1 is a duplicate. In the second list "ws1/lib/" counts as the same folder despite its
  // slash, and only ws2/lib is added.
  const std::vector<std::string> dirs = ControllerLibraries::catkinLibraryDirs(
      ws1 + ":" + plain + "::" + ws1, ws1 + "/lib/:" + plain + "/lib:" + ws2 + "/lib:/usr/lib");
  const std::vector<std::string> expected{ ws1 + "/lib", ws2 + "/lib" };
  EXPECT_EQ(expected, dirs);
  fs::remove_all(root);
}
