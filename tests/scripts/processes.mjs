// Processes as /proc shows them, for the tests of the build's scripts.
import { readFileSync, readdirSync } from 'node:fs';

// Process PID's command name and the fields of /proc/PID/stat after it (0: the state letter, 1: the
// parent, 2: the process group…), or null where there is no such process, or PID is no process
// number (an empty one would read the kernel's /proc/stat). The name may hold spaces and
// parentheses: it ends at the line's last ')'.
export function processStat(pid) {
  if (!/^[1-9]\d*$/.test(String(pid))) return null;
  let stat;
  try {
    stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
  } catch {
    return null;
  }
  const close = stat.lastIndexOf(')');
  return { name: stat.slice(stat.indexOf('(') + 1, close), fields: stat.slice(close + 2).split(' ') };
}

// Whether process PID still runs. A process that has ended keeps its /proc entry, as a zombie,
// until its parent reaps it, which for an orphan may take its reaper a second or more: the entry
// alone says nothing.
export function runs(pid) {
  const state = processStat(pid)?.fields[0];
  return state !== undefined && state !== 'Z' && state !== 'X';
}

// The entries of process PID's environment, or null where it cannot be read: the process has ended
// or is another's. A zombie's reads as empty or not at all, by the kernel; so does a process's amid
// an exec, before the kernel has set out the new program's environment.
export function environmentOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
  } catch {
    return null;
  }
}

// The processes whose environment holds NUVARI_TEST_RUN=MARK: a run's own, whatever became of their
// parents.
export function processesMarkedBy(mark) {
  return readdirSync('/proc').filter((entry) => /^\d+$/.test(entry) && environmentOf(entry)?.includes(`NUVARI_TEST_RUN=${mark}`)).map(Number);
}
