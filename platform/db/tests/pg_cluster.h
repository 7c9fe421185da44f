// A throw-away PostgreSQL cluster for tests: initdb and pg_ctl on a Unix socket in a temporary
// folder (no TCP), run as an unprivileged user when the tests run as root. The cluster's owner
// ("vxowner") sets it up; the code under test logs in as "agent", a plain role that may read only
// the tables granted to it, as a deployment gives the phone books.
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db_fixture.h"

namespace vxtest {

inline std::string ServerBin() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    if (std::filesystem::exists(bin + "/initdb") && std::filesystem::exists(bin + "/pg_ctl")) return bin;
  }
  return "";
}

class Cluster {
 public:
  Cluster() {
    bin_ = ServerBin();
    if (bin_.empty() || folder_.dir().empty()) {
      problem_ = "no PostgreSQL server programs";
      return;
    }
    // The server refuses to run as root: run it as an unprivileged user then.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (pw == nullptr || ::chown(folder_.dir().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        problem_ = "no unprivileged user";
        return;
      }
      as_ = "runuser -u nobody -- ";
    }
    const std::string d = folder_.dir();
    if (Run(bin_ + "/initdb -D " + d + "/data -A trust -U vxowner --no-sync -E UTF8 --locale=C") != 0 ||
        Run(bin_ + "/pg_ctl -D " + d + "/data -o \"-k " + d + " -c listen_addresses= -F\" -w -t 60 -l " + d +
            "/log start") != 0) {
      problem_ = "the cluster did not start";
      return;
    }
    running_ = true;
    if (const std::string e = Admin("CREATE ROLE agent LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE"); !e.empty()) {
      problem_ = "the reading role could not be made: " + e;
      return;
    }
    started_ = true;
  }
  ~Cluster() {
    if (running_) Run(bin_ + "/pg_ctl -D " + folder_.dir() + "/data -m immediate -w stop");
  }
  bool Started() const { return started_; }
  const std::string& Problem() const { return problem_; }
  const std::string& Socket() const { return folder_.dir(); }
  // Runs `sql` as the cluster's owner; "" or the error.
  std::string Admin(const std::string& sql) const {
    const std::string conninfo = "host=" + Socket() + " user=vxowner dbname=postgres";
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string error;
    if (PQstatus(c) != CONNECTION_OK) {
      error = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) error = PQerrorMessage(c);
      PQclear(r);
    }
    PQfinish(c);
    return error;
  }

 private:
  int Run(const std::string& command) const {
    return std::system((as_ + command + " >/dev/null 2>&1").c_str());
  }
  vxtest::TempFolder folder_;
  std::string bin_;
  std::string as_;
  std::string problem_;
  bool running_ = false;
  bool started_ = false;
};

}  // namespace vxtest
