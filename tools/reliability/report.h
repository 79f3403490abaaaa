// The campaign's and the soak's figures as sections of docs/reliability.md.
#ifndef KESTREL_RELIABILITY_REPORT_H
#define KESTREL_RELIABILITY_REPORT_H

#include <string>

#include "campaign.h"
#include "soak.h"

namespace kestrel::reliability {

/* Replaces the text between "<!-- name:begin -->" and "<!-- name:end -->" in
 * the file; a section not there yet is appended. False (and *error) when the
 * file cannot be read or written. */
bool update_doc_section(const std::string &path, const std::string &name, const std::string &body,
                        std::string *error);

/* The command that made the figures, how long it ran, the table and the faults it found. */
std::string campaign_section(const CampaignResult &r, const CampaignConfig &cfg, const std::string &command);
std::string soak_section(const SoakResult &r, const std::string &command);

}  // namespace kestrel::reliability

#endif
