// Keeps the agent core library's wx messages out of the daemon's log while
// a request or a reload runs. wx is never initialised in this process, so
// it takes every thread for its main thread and wxLogNull switches the one
// process-wide flag: two threads that save and restore it in turn leave it
// wrong (and race on it). This counts the quiet sections of all threads
// under one lock; the flag goes off with the first and back with the last.
#ifndef ZORQ_CMD_QUIET_H
#define ZORQ_CMD_QUIET_H

class CmdLogQuiet {
 public:
  CmdLogQuiet();
  ~CmdLogQuiet();
  CmdLogQuiet(const CmdLogQuiet &) = delete;
  CmdLogQuiet &operator=(const CmdLogQuiet &) = delete;
};

#endif
