/*
 * Puts a shell script named crontab into the sandbox's tool folder; it serves -l, -r and - by
 * reading, removing and replacing one text file.
 */
#include "tests/support/stand_ins.h"

namespace sorvel::test {

std::string crontabPath(const Sandbox& sb) { return sb.root() + "/crontab.txt"; }

void addCrontab(const Sandbox& sb, bool failing) {
    const std::string table = crontabPath(sb);
    if (failing) {
        sb.addTool("crontab", "echo 'crontab: cannot reach the cron daemon' >&2\nexit 1");
        // A table file from an earlier call stays as it was.
        return;
    }
    sb.addTool("crontab",
               "case \"$1\" in\n"
               "  -l) if [ -f '" + table + "' ]; then cat '" + table + "'; else echo 'no crontab for tester' >&2; exit 1; fi ;;\n"
               "  -r) rm -f '" + table + "' ;;\n"
               "  -) cat > '" + table + "' ;;\n"
               "  *) echo \"unexpected $*\" >&2; exit 2 ;;\n"
               "esac");
}

}  // namespace sorvel::test
