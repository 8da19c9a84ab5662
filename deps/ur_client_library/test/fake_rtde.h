// A minimal scripted RTDE controller for tests (not a simulator: fixed answers, zero values).
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "test_utils.h"
#include "ur_client_library/comm/bin_parser.h"
#include "ur_client_library/comm/package_serializer.h"
#include "ur_client_library/rtde/data_package.h"
#include "ur_client_library/rtde/rtde_protocol.h"

namespace urcl_test
{
// The defaults describe a controller of version 5.11 that accepts every request, so a test sets
// only what it wants to differ.
struct FakeRtdeOptions
{
  uint32_t major = 5;
  uint32_t minor = 11;
  bool accept_protocol = true;
  bool accept_start = true;
  std::set<std::string> not_found;  ///< names answered with NOT_FOUND
  std::set<std::string> in_use;     ///< names answered with IN_USE
  /// Sent before every reply: a text message and a package of an unknown type.
  bool interleave = true;
  /// Data packages sent right after an accepted START; package i has timestamp i.
  int data_packages = 0;
  /// Raw bytes sent after the data packages.
  Bytes after_start;
  /// Data packages sent as these bytes instead, by index.
  std::map<int, Bytes> replaced;
};

/// What the fake saw; guarded by its mutex.
struct FakeRtdeRecord
{
  std::mutex mutex;
  std::vector<std::string> outputs;
  std::vector<std::string> inputs;
  double frequency = 0;
  std::vector<Bytes> input_packages;  ///< payloads of DATA_PACKAGEs from the client
  bool started = false;

  // Takes the lock itself, so it must not be called with the mutex held. The other members have to
  // be read under the lock while the fake is serving.
  size_t inputPackageCount()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return input_packages.size();
  }
};

inline Bytes rtdePackage(uint8_t type, const Bytes& payload)
{
  Bytes bytes;
  // The size counts the three header bytes too: a payload of one byte gives 4.
  urcl::comm::PackageSerializer::serialize(bytes, static_cast<uint16_t>(payload.size() + 3));
  bytes.push_back(type);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

inline std::vector<std::string> splitNames(const std::string& text)
{
  std::vector<std::string> names;
  std::string current;
  for (char c : text)
  {
    if (c == ',')
    {
      names.push_back(current);
      current.clear();
    }
    else
      current += c;
  }
  // The last name has no comma behind it. An empty text therefore gives one empty name, not an
  // empty list.
  names.push_back(current);
  return names;
}

/// Answers one RTDE client until it closes the connection.
inline void serveRtde(Connection& c, const FakeRtdeOptions& options, FakeRtdeRecord& record)
{
  using urcl::comm::PackageSerializer;
  // Output and input recipes share this counter, so ids follow the order of the requests.
  uint8_t next_recipe = 1;
  std::vector<std::string> outputs;
  while (true)
  {
    Bytes header;
    try
    {
      // An exception here, as when the client has closed the connection, ends the session quietly.
      // One while reading the payload below goes to the caller.
      header = c.read(3, std::chrono::seconds(30));
    }
    catch (const std::exception&)
    {
      return;
    }
    // High byte first: 00 0B means 11 bytes in all, so 8 bytes of payload follow.
    const size_t size = (static_cast<size_t>(header[0]) << 8) | header[1];
    const Bytes payload = c.read(size - 3);
    const uint8_t type = header[2];
    // Data from the client gets no reply, so the loop goes on before the interleaved packages and
    // the reply.
    if (type == 'U')
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      record.input_packages.push_back(payload);
      continue;
    }
    if (options.interleave)
    {
      // Each text is preceded by its length, 4 for both "busy" and "test".
      c.write(rtdePackage('M', concat({ Bytes{ 4 }, text("busy"), Bytes{ 4 }, text("test"), Bytes{ 3 } })));
      c.write(rtdePackage('Z', hex("01 02 03")));
    }
    Bytes reply;
    switch (type)
    {
      case 'V':
        reply = { static_cast<uint8_t>(options.accept_protocol ? 1 : 0) };
        break;
      case 'v':
        // Four 32-bit numbers; with the default options they stand for 5.11.1-42.
        PackageSerializer::serialize(reply, options.major);
        PackageSerializer::serialize(reply, options.minor);
        PackageSerializer::serialize(reply, uint32_t{ 1 });
        PackageSerializer::serialize(reply, uint32_t{ 42 });
        break;
      case 'O':
      case 'I':
      {
        size_t names_start = 0;
        if (type == 'O')
        {
          // An output request starts with the frequency as an 8-byte double, and the names follow.
          // An input request holds only names.
          urcl::comm::BinParser parser(payload.data(), payload.size(), "fake");
          std::lock_guard<std::mutex> lock(record.mutex);
          record.frequency = parser.parseDouble();
          names_start = 8;
        }
        const auto names = splitNames(std::string(payload.begin() + names_start, payload.end()));
        reply.push_back(next_recipe++);
        std::string types;
        for (const auto& name : names)
        {
          if (!types.empty())
            types += ',';
          // A name the library has no type for counts as not found as well, so the last branch can
          // dereference fieldType. A name in both sets is answered with NOT_FOUND.
          if (options.not_found.count(name) || !urcl::rtde_interface::fieldType(name))
            types += "NOT_FOUND";
          else if (options.in_use.count(name))
            types += "IN_USE";
          else
            types += urcl::rtde_interface::typeName(*urcl::rtde_interface::fieldType(name));
        }
        reply.insert(reply.end(), types.begin(), types.end());
        // The lock taken for the frequency ended with its block; the mutex is not recursive and
        // could not be locked twice.
        std::lock_guard<std::mutex> lock(record.mutex);
        (type == 'O' ? record.outputs : record.inputs) = names;
        // The local copy gives the data packages their layout after START without touching the
        // shared record.
        if (type == 'O')
          outputs = names;
        break;
      }
      case 'S':
        reply = { static_cast<uint8_t>(options.accept_start ? 1 : 0) };
        break;
      default:
        reply = { 1 };
        break;
    }
    c.write(rtdePackage(type, reply));
    if (type == 'S' && options.accept_start)
    {
      {
        // Set after the reply has gone out, so a test that has seen the reply may still read false
        // for a moment.
        std::lock_guard<std::mutex> lock(record.mutex);
        record.started = true;
      }
      urcl::rtde_interface::DataPackage data(outputs);
      // Assumes that the output recipe was requested first and so got id 1.
      data.setRecipeID(1);
      for (int i = 0; i < options.data_packages; ++i)
      {
        data.setData("timestamp", static_cast<double>(i));
        // A replacement takes the place of package i, so the others keep their timestamps:
        // replacing index 1 of 3 leaves 0 and 2.
        const auto replacement = options.replaced.find(i);
        c.write(replacement != options.replaced.end() ? replacement->second : data.serializePackage());
      }
      if (!options.after_start.empty())
        c.write(options.after_start);
    }
  }
}
}  // namespace urcl_test
