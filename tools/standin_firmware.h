// The firmware side of the stand-in: the policy table with firmware-like
// marks, and the firmware's policy routing (mark -> own table -> uplink).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtrd::standin {

struct Uplink {
  std::string policy;
  std::string dev;
  std::string via4;  // may be empty: the route then goes straight out of dev
  std::string via6;  // empty: no IPv6 default route
  int table = 0;
};

// "POLICY=DEV[,via=GW4][,via6=GW6]"
std::optional<Uplink> parseUplink(const std::string& text, int table);

class Firmware {
 public:
  explicit Firmware(std::vector<Uplink> uplinks) : uplinks_(std::move(uplinks)) {}

  // "ip policy NAME": creates NAME with the next mark unless it exists.
  // Returns the firmware's status text for the command.
  std::string createPolicy(const std::string& name);
  // Sets (or creates with) the given mark; the routing follows.
  void setMark(const std::string& name, const std::string& mark);
  nlohmann::json table() const;
  // Removes every rule and route the routing installed.
  void teardownRouting();

 private:
  const Uplink* uplinkOf(const std::string& policy) const;
  void routeMark(const Uplink& up, const std::string& mark);
  void unrouteMark(const Uplink& up, const std::string& mark);

  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> policies_;
  unsigned nextMark_ = 0xffffaa1;
  std::vector<Uplink> uplinks_;
  std::map<std::string, std::string> routedMarks_;  // policy -> mark with ip rules installed
};

}  // namespace vtrd::standin
