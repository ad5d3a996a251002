"""varn_folivo: Word and Markdown documents from Jinja2 templates and Python recipes."""
