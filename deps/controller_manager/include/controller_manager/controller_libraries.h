#pragma once

#include <memory>
#include <string>
#include <vector>

#include <controller_interface/controller_base.h>

namespace class_loader
{
class ClassLoader;
}

namespace controller_manager
{
/// Finds controller classes in shared libraries and creates them. A controller library registers
/// its classes with CLASS_LOADER_REGISTER_CLASS(Derived, controller_interface::ControllerBase);
/// the controller type is the registered class name ("my_pkg::MyController"), and the form
/// "my_pkg/MyController" names the same class. Opened libraries stay open for the object's life;
/// the controllers created here must be destroyed before it.
class ControllerLibraries
{
public:
  /// search_dirs: folders where library names are resolved and which are scanned for controllers.
  explicit ControllerLibraries(std::vector<std::string> search_dirs);
  ~ControllerLibraries();
  ControllerLibraries(const ControllerLibraries&) = delete;
  ControllerLibraries& operator=(const ControllerLibraries&) = delete;

  /// Creates a controller of the given type, looking in this order:
  /// 1. the libraries opened before;
  /// 2. the entries of libraries: a path (containing '/') as given, or a library name "foo"
  ///    (file "libfoo.so") or file name "libfoo.so", resolved in the search folders in order;
  /// 3. every "lib*.so" file in the search folders whose contents hold the class name.
  /// Returns null when no library has the class.
  /// @throws std::runtime_error when an entry of libraries cannot be found or opened.
  controller_interface::ControllerBaseSharedPtr createInstance(const std::string& type,
                                                               const std::vector<std::string>& libraries);

  /// The controller classes that can be created, as class names ("my_pkg::MyController"), sorted
  /// and without repeats: those of the libraries opened before, of the entries of libraries (as in
  /// createInstance) and of every "lib*.so" in the search folders that registers a controller class.
  /// Opens the libraries it finds.
  /// @throws std::runtime_error when an entry of libraries cannot be found or opened.
  std::vector<std::string> listClasses(const std::vector<std::string>& libraries);

  /// The controller type under which a class name is listed: "a::b::C" becomes "a/b/C", which
  /// classNames() maps back.
  static std::string typeName(const std::string& class_name);

  /// The class names a controller type may stand for: the type itself and, when it holds '/',
  /// the type with each '/' replaced by "::".
  static std::vector<std::string> classNames(const std::string& type);

  /// The "lib" folders of the catkin workspaces on the given CMAKE_PREFIX_PATH, followed by the
  /// folders on the given LD_LIBRARY_PATH that lie directly inside a catkin workspace (a prefix
  /// holding a ".catkin" file); without repeats, in order.
  static std::vector<std::string> catkinLibraryDirs(const std::string& cmake_prefix_path,
                                                    const std::string& ld_library_path);

private:
  /// The loader of the library at path, opening it if needed; null when it cannot be opened.
  class_loader::ClassLoader* open(const std::string& path, std::string& error);

  /// An instance of the first of names that loader offers; null when it offers none.
  static controller_interface::ControllerBaseSharedPtr createFrom(class_loader::ClassLoader& loader,
                                                                  const std::vector<std::string>& names);

  std::string resolve(const std::string& entry) const;

  /// Opens every entry of libraries. @throws std::runtime_error when one cannot be found or opened.
  std::vector<class_loader::ClassLoader*> openEntries(const std::vector<std::string>& libraries);

  /// The "lib*.so" files of the search folders, each folder's files sorted.
  std::vector<std::string> libraryFiles() const;

  std::vector<std::string> search_dirs_;
  std::vector<std::pair<std::string, std::unique_ptr<class_loader::ClassLoader>>> loaders_;
};

}  // namespace controller_manager
