"""The soak's pieces: a private tgtd, the world around the plug-in, what the
calls' answers granted, the auditor, the faults and the figures."""
