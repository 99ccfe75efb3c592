// Which query the login redirection hands on.
#include "server/login_redirect.h"

#include <gtest/gtest.h>

namespace {

// Login is dropped in any letter case, but only for the two named pages. One ';' beside it goes
// too, while a '&' before it stays.
TEST(LoginRedirectQuery, Table) {
  struct Case {
    const char *uri;
    const char *query;
    const char *kept;
  } cases[] = {
      {"/tnxopts.htm", "Login=x;a=1", "a=1"},
      {"/tnxopts.htm", "a=1;login=x;b=2", "a=1;b=2"},
      {"/TNXDEV.HTM", "a=1&Login=x", "a=1&"},
      {"/tnxdev.htm", "Login=", ""},
      {"/other.htm", "Login=x;a=1", "Login=x;a=1"},
      {"/tnxopts.htm", "", ""},
      {"/tnxopts.htm", "a=1", "a=1"},
  };
  for (const Case &c : cases) EXPECT_EQ(LoginRedirectQuery(c.uri, c.query), c.kept) << c.uri << "?" << c.query;
}

}  // namespace
