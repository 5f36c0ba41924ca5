// The commands of the table, each given a run whose library session is open;
// each returns svctl's exit code.
#ifndef SVCTL_COMMANDS_H
#define SVCTL_COMMANDS_H

struct Run;

int CmdWatch(Run *run);
int CmdList(Run *run);
int CmdCap(Run *run);
int CmdRequest(Run *run);  // start, stop and action
int CmdServe(Run *run);

#endif  // SVCTL_COMMANDS_H
