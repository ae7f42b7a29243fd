#pragma once
// The desktop program's life without serve options.
//
// Stand-in: the desktop window is not built yet. run_desktop says so on standard error and
// answers exit code 1.
//
// For the desktop shell: take the data-folder lock (lock_data_dir) before starting the core
// and never run without it. `in_use` shows the "data folder in use" dialog; any other lock
// error is fatal too (shown, exit code 1), since two processes on one data folder lose each
// other's writes.
namespace corvanel::shell {

int run_desktop();

}  // namespace corvanel::shell
