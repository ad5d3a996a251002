"""Markdown documents, and the HTML pages made of them.

- ``document``: tables and image links as pandoc and GitHub read them, captions and references;
- ``places``: where each value of a render stands, and the value written for that place (``escapes``);
- ``html``: one self-contained page made by pandoc (filled into ``html_page.html5``, styled by
  ``html.css``), the images it embeds (``page_images``), cleaned as a last wall (``page_sanitiser``).
"""
