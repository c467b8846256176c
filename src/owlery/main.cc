// owlery: the agent's side of the owlery (listen, drain, send).
// usage: owlery listen|send|drain --agent ID ...; see owlery.h.
#include "common/platform/system.h"
#include "owlery/owlery_program.h"

int main(int argc, char** argv) { return qor::owlery_program::run(qor::platform::command_line_args(argc, argv)); }
