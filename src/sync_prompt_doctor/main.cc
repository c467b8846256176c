// sync_prompt_doctor: shows, without writing anything, why a render of the
// sync prompt on this user's home would or would not deliver.
// usage: sync_prompt_doctor [--agent ID] [--connect] [--format text|json]
#include "common/platform/system.h"
#include "sync_prompt_doctor/doctor.h"

int main(int argc, char** argv) { return qor::doctor::run(qor::platform::command_line_args(argc, argv)); }
