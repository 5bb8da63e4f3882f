// Test support for the Gui tests: a working directory per test, and Gui::Start run offscreen with
// a check inside its event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/gui.hpp"

namespace guitest {

// A fresh working directory for one test, left again (and deleted) at the end.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;

private:
    std::filesystem::path old_;
};

// Runs Start with args after the program name, offscreen; check runs inside the event loop,
// which ends after it whatever it did.
void RunGui(std::vector<std::string> args, std::function<void(app::Gui&)> check);

// The command line of the Gui RunGui is running, for more Guis in the same process (the
// application object keeps a reference to it).
int& RunningArgc();
char** RunningArgv();

}  // namespace guitest
