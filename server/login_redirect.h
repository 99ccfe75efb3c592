// The parts of the login redirection that need no request: which query survives.
#pragma once

#include <string>
#include <string_view>

// The query to hand on to the login page. For "/tnxopts.htm" and "/tnxdev.htm" (any
// case, anywhere in the URL) the entry from "Login=" up to and including the next ';'
// (or to the end) is removed, so that the login page does not loop back into a login.
std::string LoginRedirectQuery(std::string_view fullUri, std::string_view query);
