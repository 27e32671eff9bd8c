// The user side's calls as a user add-on (an accelerant) imports them: the
// names of platform/user_calls.h, bound when the simulator loads the add-on
// into a user team. Each call goes to the team the calling thread runs for,
// which a UserCallsBinding names; a call made on a thread bound to no team
// is a fault of the harness: the simulator says so and stops.
//
// Every service call is traced in the kernel's trace as "user.<name>", with
// its thread and times, beside the calls the driver makes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sim/loader/loader.h"
#include "sim/util/error.h"

namespace sim {

class Kernel;
class UserTeam;

// Makes the calling host thread's user calls go to team until it ends.
class UserCallsBinding {
 public:
  UserCallsBinding(Kernel& kernel, UserTeam& team);
  ~UserCallsBinding();
  UserCallsBinding(const UserCallsBinding&) = delete;
  UserCallsBinding& operator=(const UserCallsBinding&) = delete;

  Kernel& kernel() const { return kernel_; }
  UserTeam& team() const { return team_; }

 private:
  Kernel& kernel_;
  UserTeam& team_;
  const UserCallsBinding* saved_;
};

// The address of a user call by its name; nullptr for a name the system's
// libraries do not offer.
void* user_export(std::string_view name);

// Loads a user add-on (a file built against platform/user.h) with its
// imports bound to the user calls.
Result<std::unique_ptr<LoadedImage>> load_user_addon(const std::string& path);

}  // namespace sim
