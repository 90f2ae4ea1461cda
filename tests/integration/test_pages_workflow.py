'''The workflow that publishes the phone page: it must run on pushes to main, hold the rights
GitHub Pages deployment asks for, check the page's content policy, and publish the folder that
holds panel.html.'''

import yaml

from kelo_harness import SOURCE_DIR

WORKFLOW = SOURCE_DIR / '.github' / 'workflows' / 'pages.yml'


def test_the_pages_workflow_publishes_the_phone_page_folder_on_each_push_to_main():
    workflow = yaml.safe_load(WORKFLOW.read_text())
    # YAML 1.1 reads the key `on` as true.
    triggers = workflow.get('on', workflow.get(True))
    assert triggers['push']['branches'] == ['main']
    assert 'paths' not in triggers['push']
    # Deploying to Pages needs both; without id-token the deploy step fails.
    assert {'pages': 'write', 'id-token': 'write'}.items() <= workflow['permissions'].items()

    (job,) = workflow['jobs'].values()
    assert job['environment']['name'] == 'github-pages'
    steps = job['steps']
    uses = [step.get('uses', '').split('@')[0] for step in steps]
    upload = uses.index('actions/upload-pages-artifact')
    assert uses.index('actions/checkout') < upload < uses.index('actions/deploy-pages')
    folder = SOURCE_DIR / steps[upload]['with']['path']
    assert (folder / 'panel.html').is_file()
    checks = [i for i, step in enumerate(steps)
              if 'tools/check-page-policy' in step.get('run', '')]
    assert checks and checks[0] < upload
