// The operations the front end calls, bound by name: each takes its
// arguments as a JSON list (positional) and answers a JSON value, or an error
// text ("code: message" where the operation passes its refusals on coded).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamsell::shell {

class App;

class Service {
 public:
  explicit Service(App& app);

  // Calls an operation; a failure is the text the front end shows.
  Result<Json> call(const std::string& name, const Json& args);
  std::vector<std::string> names() const;

  struct Op {
    bool coded = false;
    std::function<Result<Json>(const Json& args)> run;
  };

 private:
  std::map<std::string, Op> ops_;
};

}  // namespace tamsell::shell
