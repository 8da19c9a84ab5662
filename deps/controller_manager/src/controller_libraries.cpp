/*
 * Turns a controller type into an instance by searching shared libraries from the cheapest source
 * to the dearest: loaders already open, then configured entries, then a scan of the search
 * folders. The scan looks for a class name in a file's bytes first, so that unrelated libraries
 * are not loaded. Opening goes through one function that keeps a single loader per file in
 * loaders_, which only grows. Nothing here locks, so callers must serialise their calls.
 */
#include <controller_manager/controller_libraries.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <class_loader/class_loader.hpp>
#include <hardware_interface/internal/demangle_symbol.h>
#include <ros/console.h>

namespace fs = std::filesystem;

namespace controller_manager
{
namespace
{
// Empty parts are dropped: "/a::/b:" gives "/a" and "/b".
std::vector<std::string> splitPathList(const std::string& list)
{
  std::vector<std::string> parts;
  std::stringstream stream(list);
  std::string part;
  while (std::getline(stream, part, ':'))
  {
    if (!part.empty())
    {
      parts.push_back(part);
    }
  }
  return parts;
}

bool isCatkinPrefix(const fs::path& prefix)
{
  // With an error code the check returns false for a missing or unreadable folder instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(prefix / ".catkin", ec);
}

/// Canonical form of path, or path itself when it does not exist.
std::string canonical(const std::string& path)
{
  std::error_code ec;
  const fs::path result = fs::canonical(path, ec);
  return ec ? path : result.string();
}

// Searches the raw bytes without loading the library, so none of its code runs. The whole file is
// read into memory; one that cannot be opened counts as not containing the text.
bool fileContains(const fs::path& file, const std::string& needle)
{
  std::ifstream stream(file, std::ios::binary);
  if (!stream)
  {
    return false;
  }
  const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  return content.find(needle) != std::string::npos;
}

bool isSharedLibraryName(const std::string& name)
{
  const std::string suffix = ".so";
  // The length test asks for at least one character between "lib" and ".so": "lib.so" has 6
  // characters and is refused, "liba.so" has 7 and passes. Versioned names such as "libfoo.so.1"
  // fail the suffix test.
  return name.size() > 3 + suffix.size() && name.compare(0, 3, "lib") == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

ControllerLibraries::ControllerLibraries(std::vector<std::string> search_dirs) : search_dirs_(std::move(search_dirs))
{
}

// Controllers hold deleters that call back into their loaders; the owner destroys them first.
ControllerLibraries::~ControllerLibraries() = default;

std::vector<std::string> ControllerLibraries::classNames(const std::string& type)
{
  // The type as written comes first, and createFrom() tries names in this order:
  // "my_pkg/MyController" gives itself, then "my_pkg::MyController".
  std::vector<std::string> names{ type };
  if (type.find('/') != std::string::npos)
  {
    std::string scoped;
    for (char c : type)
    {
      scoped += (c == '/') ? std::string("::") : std::string(1, c);
    }
    names.push_back(scoped);
  }
  return names;
}

std::vector<std::string> ControllerLibraries::catkinLibraryDirs(const std::string& cmake_prefix_path,
                                                                const std::string& ld_library_path)
{
  std::vector<std::string> dirs;
  // Normalising first lets different spellings of one folder, such as "/ws/./lib" and "/ws/lib",
  // count as the same. The linear search keeps the order of insertion, which decides which folder
  // wins in resolve().
  const auto add = [&dirs](const fs::path& dir) {
    const std::string path = dir.lexically_normal().string();
    if (std::find(dirs.begin(), dirs.end(), path) == dirs.end())
    {
      dirs.push_back(path);
    }
  };
  for (const std::string& prefix : splitPathList(cmake_prefix_path))
  {
    if (isCatkinPrefix(prefix))
    {
      add(fs::path(prefix) / "lib");
    }
  }
  for (const std::string& dir : splitPathList(ld_library_path))
  {
    const fs::path path = fs::path(dir).lexically_normal();
    // A trailing slash leaves an empty file name, and parent_path() would then strip only the
    // slash. "/ws/devel/lib/" is therefore cut to "/ws/devel/lib" first, so that the marker is
    // looked for in "/ws/devel".
    const fs::path trimmed = path.filename().empty() ? path.parent_path() : path;
    if (isCatkinPrefix(trimmed.parent_path()))
    {
      add(trimmed);
    }
  }
  return dirs;
}

controller_interface::ControllerBaseSharedPtr ControllerLibraries::createInstance(
    const std::string& type, const std::vector<std::string>& libraries)
{
  const std::vector<std::string> names = classNames(type);

  for (auto& entry : loaders_)
  {
    if (auto controller = createFrom(*entry.second, names))
    {
      return controller;
    }
  }

  // All entries are opened before the first is tried, so a bad entry throws even when an earlier
  // one has the class. When an open library already offered the class, the entries are not looked
  // at.
  for (class_loader::ClassLoader* loader : openEntries(libraries))
  {
    if (auto controller = createFrom(*loader, names))
    {
      return controller;
    }
  }

  for (const std::string& file : libraryFiles())
  {
    const bool mentioned = std::any_of(names.begin(), names.end(), [&file](const std::string& name) {
      // The closing zero byte of a stored C string is part of the search, so "my_pkg::Arm" does
      // not match inside "my_pkg::ArmController". A hit is only a hint; createFrom() decides
      // whether the class is registered.
      return fileContains(file, name + std::string(1, '\0'));
    });
    if (!mentioned)
    {
      continue;
    }
    std::string error;
    class_loader::ClassLoader* loader = open(file, error);
    if (!loader)
    {
      // A library found by scanning was not asked for by name, so a failure to open it is logged
      // and the search goes on, unlike in openEntries().
      ROS_WARN_STREAM("Skipping library '" << file << "': " << error);
      continue;
    }
    if (auto controller = createFrom(*loader, names))
    {
      return controller;
    }
  }
  return nullptr;
}

std::vector<std::string> ControllerLibraries::listClasses(const std::vector<std::string>& libraries)
{
  // The returned loaders are not needed, as they are also in loaders_, which is read below.
  openEntries(libraries);
  // A library that registers a controller holds the base class's name as the registration names it.
  const std::string base = hardware_interface::internal::demangledTypeName<controller_interface::ControllerBase>();
  for (const std::string& file : libraryFiles())
  {
    if (!fileContains(file, base + std::string(1, '\0')))
    {
      continue;
    }
    std::string error;
    if (!open(file, error))
    {
      ROS_WARN_STREAM("Skipping library '" << file << "': " << error);
    }
  }
  std::set<std::string> classes;
  for (auto& entry : loaders_)
  {
    for (const std::string& name : entry.second->getAvailableClasses<controller_interface::ControllerBase>())
    {
      classes.insert(name);
    }
  }
  return std::vector<std::string>(classes.begin(), classes.end());
}

std::string ControllerLibraries::typeName(const std::string& class_name)
{
  std::string type;
  for (std::size_t i = 0; i < class_name.size(); ++i)
  {
    // compare() stops at the end of the string, so the last character is tested without reading
    // past it. A single ':' is copied unchanged; for "::" the extra ++i skips the second colon.
    if (class_name.compare(i, 2, "::") == 0)
    {
      type += '/';
      ++i;
    }
    else
    {
      type += class_name[i];
    }
  }
  return type;
}

std::vector<class_loader::ClassLoader*> ControllerLibraries::openEntries(const std::vector<std::string>& libraries)
{
  // These pointers stay valid while loaders_ grows, since it owns the loaders through unique_ptr
  // and only the pointers move. If a later entry throws, the libraries opened before it stay open.
  std::vector<class_loader::ClassLoader*> opened;
  for (const std::string& library : libraries)
  {
    const std::string path = resolve(library);
    std::string error;
    class_loader::ClassLoader* loader = open(path, error);
    if (!loader)
    {
      throw std::runtime_error("Could not open controller library '" + path + "': " + error);
    }
    opened.push_back(loader);
  }
  return opened;
}

std::vector<std::string> ControllerLibraries::libraryFiles() const
{
  std::vector<std::string> all;
  for (const std::string& dir : search_dirs_)
  {
    // A folder that is missing or unreadable sets ec and adds no files.
    std::error_code ec;
    std::vector<std::string> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    {
      if (isSharedLibraryName(it->path().filename().string()) && fs::is_regular_file(it->path(), ec))
      {
        files.push_back(it->path().string());
      }
    }
    // Directory iteration has no fixed order, so sorting makes the search repeatable. Sorting per
    // folder keeps the precedence of the folders.
    std::sort(files.begin(), files.end());
    all.insert(all.end(), files.begin(), files.end());
  }
  return all;
}

class_loader::ClassLoader* ControllerLibraries::open(const std::string& path, std::string& error)
{
  // The canonical path is the key, so a symlink and its target share one loader.
  const std::string key = canonical(path);
  for (auto& entry : loaders_)
  {
    if (entry.first == key)
    {
      return entry.second.get();
    }
  }
  try
  {
    // The loader is built before emplace_back() runs, so a constructor that throws leaves no entry
    // in loaders_.
    loaders_.emplace_back(key, std::make_unique<class_loader::ClassLoader>(key));
    ROS_DEBUG_STREAM("Opened controller library '" << key << "'");
    return loaders_.back().second.get();
  }
  catch (const std::exception& e)
  {
    error = e.what();
    return nullptr;
  }
}

controller_interface::ControllerBaseSharedPtr ControllerLibraries::createFrom(class_loader::ClassLoader& loader,
                                                                              const std::vector<std::string>& names)
{
  // Asking for the registered classes first makes an absent class an ordinary null result. The
  // order of names, not of registration, picks the class.
  const std::vector<std::string> available = loader.getAvailableClasses<controller_interface::ControllerBase>();
  for (const std::string& name : names)
  {
    if (std::find(available.begin(), available.end(), name) != available.end())
    {
      return loader.createInstance<controller_interface::ControllerBase>(name);
    }
  }
  return nullptr;
}

std::string ControllerLibraries::resolve(const std::string& entry) const
{
  if (entry.find('/') != std::string::npos)
  {
    return entry;
  }
  // "foo" becomes "libfoo.so", while "libfoo.so" is kept as it is.
  const std::string file_name = isSharedLibraryName(entry) ? entry : "lib" + entry + ".so";
  std::string searched;
  for (const std::string& dir : search_dirs_)
  {
    const fs::path candidate = fs::path(dir) / file_name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec))
    {
      return candidate.string();
    }
    searched += (searched.empty() ? "" : ", ") + dir;
  }
  throw std::runtime_error("Controller library '" + entry + "' (" + file_name + ") not found in [" + searched + "]");
}

}  // namespace controller_manager
