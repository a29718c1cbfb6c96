// What a browser does with a script's `new ActiveXObject("Prog.Id")` and a
// call of one of its methods, step by step against our settings store: the
// name's class identifier, the class's library path, the library loaded, its
// class factory, the object, the method's dispatch id by name, the call
// through Invoke with string arguments.
#pragma once

#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/DynLib.h"

namespace testsupport {

class TComClient {
 public:
  TComClient() = default;
  // Releases the object and factory; unloads the library when it says it may.
  ~TComClient();
  TComClient(const TComClient&) = delete;
  TComClient& operator=(const TComClient&) = delete;

  // Creates the object named `progId`; false, with the failed step in *error.
  bool Create(const std::string& progId, std::string* error);
  // Calls the method `name` with string arguments (first argument first).
  platform::HRESULT Call(const std::string& name, const std::vector<std::string>& args);

  const std::string& LibraryPath() const { return libraryPath_; }
  platform::HMODULE Module() const { return module_; }
  platform::IDispatch* Object() const { return object_; }
  // The library's own answer to "may I unload you now".
  platform::HRESULT CanUnloadNow() const;
  // Drops the object (and factory) but keeps the library loaded.
  void Release();

 private:
  std::string libraryPath_;
  platform::HMODULE module_ = nullptr;
  platform::IClassFactory* factory_ = nullptr;
  platform::IDispatch* object_ = nullptr;
};

}  // namespace testsupport
