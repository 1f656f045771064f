// What the SQLite stand-in of the Wine suite was asked (sqlite_stand_in.cpp).
#pragma once

#include <string>

namespace mirevale::standin {
// The file name of the last open, as SQLite takes it: UTF-8.
extern std::string last_sqlite_open;
extern int sqlite_opens;
}  // namespace mirevale::standin
