# Every module in this folder is loaded at start; each registers its endpoints
# with stubcore.endpoint.
