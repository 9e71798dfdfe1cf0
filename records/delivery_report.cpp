/*
 * Turns the counts of a DeliveryReport into at most three lines in a fixed order: this target's
 * records in the spool, those for other targets, then this run's in the JSON Lines file. With
 * nothing to tell, the list stays empty.
 */
#include "records/delivery_report.h"

std::vector<std::string> delivery_report_lines(const DeliveryReport& report, const std::string& shown) {
    std::vector<std::string> lines;
    if (!report.counted) {
        lines.push_back("records: cannot count the records left in the spool " + report.spool_path);
    } else if (report.waiting > report.damaged) {
        // With 5 waiting and 2 damaged, the line promises the other 3; the branch's condition
        // keeps that unsigned subtraction above zero.
        std::string damaged = report.damaged == 0 ? ""
                                                  : ", " + std::to_string(report.damaged) +
                                                        " of them damaged (named above: they stay there, undelivered)";
        lines.push_back("records: " + std::to_string(report.waiting) + " for " + shown + " wait in the spool " +
                        report.spool_path + damaged + "; the next run with this target delivers " +
                        (report.damaged == 0 ? "them" : "the other " + std::to_string(report.waiting - report.damaged)));
    } else if (report.waiting > 0) {
        lines.push_back("records: " + std::to_string(report.waiting) + " for " + shown + " stay in the spool " +
                        report.spool_path + ", all damaged (named above): no run delivers them");
    }
    // Without a successful count, for_others says nothing about the spool.
    if (report.counted && report.for_others > 0) {
        lines.push_back("records: " + std::to_string(report.for_others) + " in the spool " + report.spool_path +
                        " wait for other targets");
    }
    // Not tied to `counted`: these records lie outside the spool, so an unreadable spool must not
    // hide them.
    if (report.in_lines > 0) {
        lines.push_back("records: " + std::to_string(report.in_lines) + " of this run's records wait in " +
                        report.lines_path + " (the spool could not take them); the next run moves them into the "
                        "spool and delivers them");
    }
    return lines;
}
