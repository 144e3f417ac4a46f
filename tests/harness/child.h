// Runs a piece of a test in a child process: in a private mount namespace, with files bound
// over others, or as user nobody. The function's text comes back ("" means success).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

struct ChildOptions {
    bool own_mounts = false;  // private mount namespace
    bool as_nobody = false;   // uid and gid 65534, no groups
    bool own_network = false; // private network namespace with only its loopback, up
    int uid = -1, gid = -1;   // run as this user and group (after the mounts), with these groups
    std::vector<unsigned> groups;
    std::vector<std::pair<std::string, std::string>> binds;  // file, target (implies own_mounts)
};

// fn's result; a setup failure names itself; " (child died)" is appended when fn did not end
// normally.
std::string run_in_child(const ChildOptions &opt, const std::function<std::string()> &fn);

}  // namespace harness
