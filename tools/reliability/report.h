// The campaign's and the soak's figures as sections of docs/reliability.md.
#ifndef KESTREL_RELIABILITY_REPORT_H
#define KESTREL_RELIABILITY_REPORT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "campaign.h"
#include "progress/progress.h"
#include "soak.h"

namespace kestrel::reliability {

/* A document --doc may be: a regular file (or a link to one) of at most this. */
constexpr std::size_t kDocLimit = 16u << 20;

/* Before a run: --doc is a readable regular file, --csv is one or is not there
 * yet, their folders and --results' exist and take them, and no two of them
 * nor one of the `inputs` (merge's results files) are one file. The one-line
 * reason, or empty. */
std::string check_report_files(const std::string &doc, const std::string &csv,
                               const std::string &results = {}, const std::vector<std::string> &inputs = {});

/* Replaces the text between "<!-- name:begin -->" and "<!-- name:end -->" in
 * the file; a section not there yet is appended. The new page is renamed over
 * the old one, and only over a regular file; a link is written through. False
 * (and *error) when the file cannot be read or written. */
bool update_doc_section(const std::string &path, const std::string &name, const std::string &body,
                        std::string *error);

/* The table: a row per command and fault, a column per outcome. */
std::string campaign_table(const CampaignResult &r);
/* The cases whose outcome is not acceptable, one line each (at most `limit`). */
std::string campaign_findings(const CampaignResult &r, std::size_t limit = 40);

/* The figures as a Markdown list. */
std::string soak_report(const SoakResult &r);

/* The options that made the figures (the heading), the cases and their virtual time, the table and
 * the faults it found: nothing of the machine it ran on, so that a merge of shards gives the same. */
std::string campaign_section(const CampaignResult &r, const CampaignConfig &cfg, const std::string &command);
std::string soak_section(const SoakResult &r, const std::string &command);

/* The same figures for scripts and spreadsheets. The campaign: a row per
 * command and fault, a column per outcome, as the Markdown table. The soak: a
 * row per figure, "figure,value". */
std::string campaign_csv(const CampaignResult &r);
std::string soak_csv(const SoakResult &r);
/* Writes text to path; false (and *error, with the reason) if writing or closing failed. */
bool write_file(const std::string &path, const std::string &text, std::string *error);

/* The section on stdout, into the document's section `doc_section` (doc not
 * ""), and csv_text() into the file csv (not ""); std::runtime_error when
 * any of them cannot be written. */
void publish(const std::string &section, const std::string &doc, const std::string &doc_section,
             const std::string &csv, const std::function<std::string()> &csv_text);

/* The progress lines' estimate, shared with the front-ends. */
using tools::time_left;

}  // namespace kestrel::reliability

#endif
